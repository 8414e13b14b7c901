// The shared-block access over a recording fake of the kernel calls: how far each kind of block
// gets, and that the view and the handle are released once each, view first, on every path.
#include "remote_info.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "fake_kernel.h"

namespace melvarin {
namespace {

using ::testing::ElementsAreArray;
using testing::FakeKernel;

struct Case {
  const char* name;
  FakeKernel::Block block;
  RemoteInfoState state;
  std::vector<std::string> calls;  // every kernel call, from the open to the owner's end
};

void PrintTo(const Case& row, std::ostream* os) { *os << row.name; }

class OpenRemoteInfo : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override { FakeKernel::reset(GetParam().block); }
  void TearDown() override {
    EXPECT_EQ(FakeKernel::openHandles, 0) << "a handle was left open";
    EXPECT_EQ(FakeKernel::mappedViews, 0) << "a view was left mapped";
    EXPECT_FALSE(FakeKernel::misuse) << "a call got a handle or view it should not have";
  }
};

TEST_P(OpenRemoteInfo, GetsAsFarAsTheBlockAllowsAndReleasesInReverse) {
  {
    const RemoteInfoView view = openRemoteInfo();
    EXPECT_EQ(view.state(), GetParam().state);
    if (view.state() == RemoteInfoState::Mapped) {
      EXPECT_EQ(view.block().bytes, FakeKernel::bytes);
    }
  }
  EXPECT_THAT(FakeKernel::calls, ElementsAreArray(GetParam().calls));
}

TEST_P(OpenRemoteInfo, EachCallOpensAndReleasesItsOwn) {
  for (int i = 0; i < 2; ++i) {
    const RemoteInfoView view = openRemoteInfo();
    EXPECT_EQ(view.state(), GetParam().state);
  }
  std::vector<std::string> twice = GetParam().calls;
  twice.insert(twice.end(), GetParam().calls.begin(), GetParam().calls.end());
  EXPECT_THAT(FakeKernel::calls, ElementsAreArray(twice));
}

TEST_P(OpenRemoteInfo, MovingHandsBothOnAndReleasesOnce) {
  {
    RemoteInfoView first = openRemoteInfo();
    RemoteInfoView second(std::move(first));
    EXPECT_EQ(first.state(), RemoteInfoState::Absent);  // NOLINT(bugprone-use-after-move)
    EXPECT_EQ(second.state(), GetParam().state);
    RemoteInfoView third;
    third = std::move(second);
    EXPECT_EQ(third.state(), GetParam().state);
    auto& alias = third;
    third = std::move(alias);  // a self-move keeps what it has
    EXPECT_EQ(third.state(), GetParam().state);
  }
  EXPECT_THAT(FakeKernel::calls, ElementsAreArray(GetParam().calls));
}

const std::vector<std::string> Refused = {"open", "map", "check", "unmap", "close"};

const Case Cases[] = {
    {"NoBlock", FakeKernel::Block::Missing, RemoteInfoState::Absent, {"open"}},
    {"BlockThatCannotBeMapped",
     FakeKernel::Block::Unmappable,
     RemoteInfoState::Unreadable,
     {"open", "map", "close"}},
    // Mapped, but a read would fault: the view is released before anything reads it.
    {"ViewOnANoAccessPage", FakeKernel::Block::NoAccessPage, RemoteInfoState::Unreadable, Refused},
    {"ViewOnAGuardPage", FakeKernel::Block::GuardPage, RemoteInfoState::Unreadable, Refused},
    {"ViewOnAReservedPage", FakeKernel::Block::ReservedPage, RemoteInfoState::Unreadable, Refused},
    {"ViewWhoseSecondPageIsNoAccess", FakeKernel::Block::NoAccessSecondPage,
     RemoteInfoState::Unreadable, Refused},
    {"Block",
     FakeKernel::Block::Present,
     RemoteInfoState::Mapped,
     {"open", "map", "check", "unmap", "close"}},
};

INSTANTIATE_TEST_SUITE_P(Blocks, OpenRemoteInfo, ::testing::ValuesIn(Cases),
                         [](const auto& test) { return std::string(test.param.name); });

// Assigning onto an owner that holds a block releases the old block before taking the new one.
TEST(RemoteInfoViewAssignment, ReleasesWhatItHeldFirst) {
  FakeKernel::reset(FakeKernel::Block::Present);
  {
    RemoteInfoView held = openRemoteInfo();
    RemoteInfoView next = openRemoteInfo();
    FakeKernel::calls.clear();
    held = std::move(next);
    EXPECT_THAT(FakeKernel::calls, ElementsAreArray({"unmap", "close"}));
    EXPECT_EQ(held.state(), RemoteInfoState::Mapped);
    EXPECT_EQ(FakeKernel::openHandles, 1);
  }
  EXPECT_EQ(FakeKernel::openHandles, 0);
  EXPECT_EQ(FakeKernel::mappedViews, 0);
  EXPECT_FALSE(FakeKernel::misuse);
}

}  // namespace
}  // namespace melvarin
