// The descriptor (POSIX stand-in) or handle (Windows) through which an open view holds the
// player's block, as the kernel reports it: opened read only, and never handed to a child that
// this process starts while the view is open.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "held_block.h"
#include "player_process.h"
#include "remote_info.h"

namespace melvarin {
namespace {

using testing::HandleFacts;
using testing::heldBlockHandles;

// The player's title, by which the Windows side tells the block's handle from other sections.
const std::string Marker = "melvarin-held-block";

struct Expectation {
  const char* what;
  std::optional<bool> HandleFacts::*fact;
  bool expected;
};

const Expectation Expectations[] = {
    {"read only", &HandleFacts::readOnly, true},
    {"inheritable (close-on-exec clear, or HANDLE_FLAG_INHERIT set)", &HandleFacts::inheritable,
     false},
    {"non-blocking", &HandleFacts::nonBlocking, true},
    {"found by a child started meanwhile", &HandleFacts::reachesAChild, false},
};

// The player running and one view of its block open: the one descriptor or handle that this
// process then holds of the block is the library's.
class HeldBlock : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(openRemoteInfo().state(), RemoteInfoState::Absent) << "a block is already published";
    player_.emplace(std::vector<std::string>{"--title", Marker});
    ASSERT_EQ(heldBlockHandles(Marker).size(), 0u) << "held before any view was opened";
    view_ = openRemoteInfo();
    ASSERT_EQ(view_.state(), RemoteInfoState::Mapped);
    const std::vector<std::intptr_t> held = heldBlockHandles(Marker);
    ASSERT_EQ(held.size(), 1u) << "not exactly one descriptor or handle of the block";
    handle_ = held.front();
  }

  std::optional<testing::PlayerProcess> player_;
  RemoteInfoView view_;  // ends before the player
  std::intptr_t handle_ = -1;
};

TEST_F(HeldBlock, IsReadOnlyAndStaysInThisProcess) {
  const HandleFacts facts = testing::factsOf(handle_, Marker);
  for (const Expectation& row : Expectations) {
    const std::optional<bool>& fact = facts.*row.fact;
    if (!fact) continue;  // not a property on this platform
    EXPECT_EQ(*fact, row.expected) << row.what;
  }
}

// The facts can see a descriptor or handle that a child inherits: a copy made inheritable on
// purpose reaches the child.
TEST_F(HeldBlock, InheritableCopyReachesAChild) {
  const std::intptr_t copy = testing::inheritableCopy(handle_);
  const HandleFacts facts = testing::factsOf(copy, Marker);
  testing::closeCopy(copy);
  EXPECT_EQ(facts.inheritable, true);
  EXPECT_EQ(facts.reachesAChild, true);
}

}  // namespace
}  // namespace melvarin
