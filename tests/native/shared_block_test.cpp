// The shared-block access against the stand-in player running as a separate process, through
// the real kernel calls (Win32 under Windows or Wine, the POSIX stand-in elsewhere).
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "player_process.h"
#include "process_resources.h"
#include "remote_info.h"

namespace melvarin {
namespace {

using testing::openResourceCount;
using testing::PlayerProcess;

std::u16string unitsOf(const TrackString& text) {
  return std::u16string(text.units, text.units + text.length);
}

RemoteInfoState stateNow() { return openRemoteInfo().state(); }

// Each test starts and ends with no block published, and holds nothing of the kernel then
// that it did not hold before.
class SharedBlock : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(stateNow(), RemoteInfoState::Absent) << "a block is already published";
    resourcesBefore_ = openResourceCount();
  }
  void TearDown() override { EXPECT_EQ(openResourceCount(), resourcesBefore_); }

 private:
  std::size_t resourcesBefore_ = 0;
};

TEST_F(SharedBlock, NoPlayerIsAbsent) {
  for (int i = 0; i < 3; ++i) EXPECT_EQ(stateNow(), RemoteInfoState::Absent);
}

TEST_F(SharedBlock, RunningPlayerIsMappedAndEndedPlayerIsAbsent) {
  PlayerProcess player({"--album", "Best", "--artist", "Band", "--title", "Song"});
  for (int call = 0; call < 2; ++call) {
    const RemoteInfoView view = openRemoteInfo();
    ASSERT_EQ(view.state(), RemoteInfoState::Mapped);
    const TrackStrings strings = readTrackStrings(view.block());
    EXPECT_EQ(unitsOf(strings.album), u"Best");
    EXPECT_EQ(unitsOf(strings.artist), u"Band");
    EXPECT_EQ(unitsOf(strings.title), u"Song");
  }
  ASSERT_EQ(player.stop(), 0);
  EXPECT_EQ(stateNow(), RemoteInfoState::Absent) << "the last track outlived its player";
}

TEST_F(SharedBlock, EachPlayerIsSeenAtItsOwnMoment) {
  {
    PlayerProcess first({"--title", "One"});
    const RemoteInfoView view = openRemoteInfo();
    ASSERT_EQ(view.state(), RemoteInfoState::Mapped);
    EXPECT_EQ(unitsOf(readTrackStrings(view.block()).title), u"One");
  }
  PlayerProcess second({"--title", "Two"});
  const RemoteInfoView view = openRemoteInfo();
  ASSERT_EQ(view.state(), RemoteInfoState::Mapped);
  EXPECT_EQ(unitsOf(readTrackStrings(view.block()).title), u"Two");
}

// Whether `bytes` lies inside the object `owner`.
bool liesIn(const unsigned char* bytes, const RemoteInfoView& owner) {
  const auto* begin = reinterpret_cast<const unsigned char*>(&owner);
  return !std::less<const unsigned char*>()(bytes, begin) &&
         std::less<const unsigned char*>()(bytes, begin + sizeof owner);
}

// A view handed on by a move still shows the block, and nothing of it stays behind in the owner
// it came from (where the view is a copy kept in its owner, the copy goes with it).
TEST_F(SharedBlock, MovedViewStillShowsTheBlock) {
  PlayerProcess player({"--album", "Best", "--artist", "Band", "--title", "Song"});
  RemoteInfoView first = openRemoteInfo();
  ASSERT_EQ(first.state(), RemoteInfoState::Mapped);
  RemoteInfoView second(std::move(first));
  ASSERT_EQ(second.state(), RemoteInfoState::Mapped);
  EXPECT_FALSE(liesIn(second.block().bytes, first));
  RemoteInfoView third;
  third = std::move(second);
  ASSERT_EQ(third.state(), RemoteInfoState::Mapped);
  EXPECT_FALSE(liesIn(third.block().bytes, second));
  EXPECT_EQ(first.state(), RemoteInfoState::Absent);   // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(second.state(), RemoteInfoState::Absent);  // NOLINT(bugprone-use-after-move)

  const TrackStrings strings = readTrackStrings(third.block());
  EXPECT_EQ(unitsOf(strings.album), u"Best");
  EXPECT_EQ(unitsOf(strings.artist), u"Band");
  EXPECT_EQ(unitsOf(strings.title), u"Song");
}

TEST_F(SharedBlock, BlockTooSmallToMapIsUnreadable) {
  PlayerProcess player({"--too-small"});
  EXPECT_EQ(stateNow(), RemoteInfoState::Unreadable);
  EXPECT_EQ(stateNow(), RemoteInfoState::Unreadable);
  ASSERT_EQ(player.stop(), 0);
  EXPECT_EQ(stateNow(), RemoteInfoState::Absent);
}

// The accounting above sees what an owner holds: while a view lives the process holds more,
// and once it ends, exactly what it held before.
TEST_F(SharedBlock, AccountingSeesAHeldView) {
  PlayerProcess player({"--title", "Held"});
  const std::size_t before = openResourceCount();
  {
    const RemoteInfoView view = openRemoteInfo();
    ASSERT_EQ(view.state(), RemoteInfoState::Mapped);
    EXPECT_GT(openResourceCount(), before);
  }
  EXPECT_EQ(openResourceCount(), before);
}

// On Windows a named section lives while any process holds a handle to it, so "the name no longer
// opens once the player has ended" proves that our handles were closed. This shows that the
// proof would catch a handle that we kept. (A POSIX name goes when its owner removes it, held
// or not; there the accounting above is the proof.)
TEST_F(SharedBlock, HeldHandleKeepsTheNameAliveOnWindows) {
#ifndef _WIN32
  GTEST_SKIP() << "POSIX shared-memory names do not outlive their removal";
#endif
  PlayerProcess player({"--title", "Kept"});
  {
    const RemoteInfoView held = openRemoteInfo();
    ASSERT_EQ(held.state(), RemoteInfoState::Mapped);
    ASSERT_EQ(player.stop(), 0);
    const RemoteInfoView again = openRemoteInfo();
    ASSERT_EQ(again.state(), RemoteInfoState::Mapped);
    EXPECT_EQ(unitsOf(readTrackStrings(again.block()).title), u"Kept");
  }
  EXPECT_EQ(stateNow(), RemoteInfoState::Absent);
}

// Many calls leave the process holding exactly what it held before, whatever the block.
TEST_F(SharedBlock, RepeatedCallsLeaveNothingOpen) {
  for (const char* kind : {"--too-small", "--title"}) {
    PlayerProcess player(std::string(kind) == "--title"
                             ? std::vector<std::string>{"--title", "Song"}
                             : std::vector<std::string>{kind});
    const std::size_t before = openResourceCount();
    for (int i = 0; i < 1000; ++i) openRemoteInfo();
    EXPECT_EQ(openResourceCount(), before) << kind;
    ASSERT_EQ(player.stop(), 0);
    EXPECT_EQ(stateNow(), RemoteInfoState::Absent) << kind;
  }
}

}  // namespace
}  // namespace melvarin
