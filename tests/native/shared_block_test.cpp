// The shared-block access against the stand-in player running as a separate process, through
// the real kernel calls (Win32 under Windows or Wine, the POSIX stand-in elsewhere).
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "block_writer.h"
#endif

#include "player_process.h"
#include "process_resources.h"
#include "remote_info.h"

namespace melvarin {

void PrintTo(RemoteInfoState state, std::ostream* os) {
  *os << (state == RemoteInfoState::Absent       ? "Absent"
          : state == RemoteInfoState::Unreadable ? "Unreadable"
                                                 : "Mapped");
}

namespace {

using testing::openResourceCount;
using testing::PlayerProcess;

std::u16string unitsOf(const TrackString& text) {
  return std::u16string(text.units, text.units + text.length);
}

RemoteInfoState stateNow() { return openRemoteInfo().state(); }

// The block of a player started with the album Best, the artist Band and the title Song.
void expectBandSongBest(const RemoteInfoView& view) {
  ASSERT_EQ(view.state(), RemoteInfoState::Mapped);
  const TrackStrings strings = readTrackStrings(view.block());
  EXPECT_EQ(unitsOf(strings.album), u"Best");
  EXPECT_EQ(unitsOf(strings.artist), u"Band");
  EXPECT_EQ(unitsOf(strings.title), u"Song");
}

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
    SCOPED_TRACE(call);
    expectBandSongBest(openRemoteInfo());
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

// A section created with SEC_RESERVE opens and maps without error, but none of its pages is
// committed, and a read of the view would fault (Windows raises an access violation; Wine shows
// zeros, but reports the pages as reserved all the same). No byte of it is read, and nothing of
// it is kept: once the player has ended, its section no longer opens.
TEST_F(SharedBlock, ReservedSectionIsUnreadableAndLeavesNothingOpen) {
#ifndef _WIN32
  GTEST_SKIP() << "a reserved section exists only on Windows";
#endif
  PlayerProcess player({"--reserved"});
  const std::size_t before = openResourceCount();
  for (int i = 0; i < 100; ++i) ASSERT_EQ(stateNow(), RemoteInfoState::Unreadable);
  EXPECT_EQ(openResourceCount(), before);
  ASSERT_EQ(player.stop(), 0);
  EXPECT_EQ(stateNow(), RemoteInfoState::Absent) << "a handle or view of ours kept the section";
}

// Once the publisher commits the page that the 2048 bytes lie in, the block is read as usual.
TEST_F(SharedBlock, ReservedSectionWithItsFirstPageCommittedIsRead) {
#ifndef _WIN32
  GTEST_SKIP() << "a reserved section exists only on Windows";
#endif
  PlayerProcess player(
      {"--reserved-first-page", "--album", "Best", "--artist", "Band", "--title", "Song"});
  expectBandSongBest(openRemoteInfo());
}

#ifdef _WIN32
// The page check on a view of the player's section, made unreadable in this process: refused
// with no access and as a guard page, accepted again once readable.
TEST_F(SharedBlock, PageCheckRefusesAViewMadeUnreadableHere) {
  PlayerProcess player({"--title", "Song"});
  const detail::MappingHandleOwner handle(detail::openMapping());
  ASSERT_TRUE(handle);
  detail::ViewBuffer buffer;
  const detail::ViewOwner view(detail::mapView(handle.get(), buffer));
  ASSERT_TRUE(view);
  auto* pages = const_cast<unsigned char*>(view.get());
  EXPECT_TRUE(detail::viewReadable(view.get()));
  DWORD old = 0;
  ASSERT_TRUE(VirtualProtect(pages, RemoteInfoBlockSize, PAGE_NOACCESS, &old));
  EXPECT_FALSE(detail::viewReadable(view.get()));
  ASSERT_TRUE(VirtualProtect(pages, RemoteInfoBlockSize, PAGE_READONLY | PAGE_GUARD, &old));
  EXPECT_FALSE(detail::viewReadable(view.get()));
  ASSERT_TRUE(VirtualProtect(pages, RemoteInfoBlockSize, PAGE_READONLY, &old));
  EXPECT_TRUE(detail::viewReadable(view.get()));
  EXPECT_EQ(unitsOf(readTrackStrings(RemoteInfoBlock{view.get()}).title), u"Song");
}
#endif

#ifndef _WIN32
// Blocks that another process can put under the player's name in the POSIX stand-in. Each is
// answered at once: a call that does not return within a few seconds fails the test (and is
// then released, so that the run goes on).

constexpr const char* BlockPath = "/dev/shm/AIMP2_RemoteInfo";
constexpr const char* LinkTarget = "/dev/shm/melvarin-link-target";

// Runs the stand-in player as the user nobody, as a stranger on the machine would.
const std::vector<std::string> AsAnotherUser = {"setpriv", "--reuid=65534", "--regid=65534",
                                                "--clear-groups"};

struct Hostile {
  const char* name;
  RemoteInfoState state;
  // Puts the block in place; returns the player that holds it, when one does.
  std::function<std::unique_ptr<PlayerProcess>()> make;
  bool needsRoot = false;  // to act as another user
};

void PrintTo(const Hostile& row, std::ostream* os) { *os << row.name; }

void check(bool done, const char* what) {
  if (!done) throw std::runtime_error(std::string(what) + ": " + std::strerror(errno));
}

// A regular object of ours that holds a track, published under another name.
void writeOwnBlock(const char* path) {
  const int fd = open(path, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  check(fd >= 0, "create the link's target");
  unsigned char bytes[RemoteInfoBlockSize] = {};
  tools::writeBlock(bytes, sizeof bytes, {u"", u"", u"", u"", u"", u"Followed"});
  const bool written = write(fd, bytes, sizeof bytes) == static_cast<ssize_t>(sizeof bytes);
  close(fd);
  check(written, "write the link's target");
}

const Hostile HostileBlocks[] = {
    {"Fifo", RemoteInfoState::Absent,
     [] {
       check(mkfifo(BlockPath, 0666) == 0, "mkfifo");
       return std::unique_ptr<PlayerProcess>();
     }},
    {"Directory", RemoteInfoState::Absent,
     [] {
       check(mkdir(BlockPath, 0755) == 0, "mkdir");
       return std::unique_ptr<PlayerProcess>();
     }},
    {"LinkToABlockOfOurs", RemoteInfoState::Absent,
     [] {
       writeOwnBlock(LinkTarget);
       check(symlink(LinkTarget, BlockPath) == 0, "symlink");
       return std::unique_ptr<PlayerProcess>();
     }},
    {"AnotherUsersBlock", RemoteInfoState::Absent,
     [] {
       return std::make_unique<PlayerProcess>(std::vector<std::string>{"--title", "Theirs"},
                                              AsAnotherUser);
     },
     true},
    {"AnotherUsersBlockTooSmallToMap", RemoteInfoState::Absent,
     [] {
       return std::make_unique<PlayerProcess>(std::vector<std::string>{"--too-small"},
                                              AsAnotherUser);
     },
     true},
};

class HostileBlock : public SharedBlock, public ::testing::WithParamInterface<Hostile> {
 protected:
  void TearDown() override {
    // What the test made, whatever became of it.
    unlink(BlockPath);
    rmdir(BlockPath);
    unlink(LinkTarget);
    SharedBlock::TearDown();
  }
};

TEST_P(HostileBlock, IsAnsweredAtOnce) {
  if (GetParam().needsRoot && geteuid() != 0) GTEST_SKIP() << "acting as another user needs root";
  const std::unique_ptr<PlayerProcess> player = GetParam().make();
  for (int call = 0; call < 2; ++call) {
    auto answer = std::async(std::launch::async, stateNow);
    if (answer.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
      ADD_FAILURE() << "the call blocked";
      // A call blocked in opening a FIFO goes on once a writer opens it.
      const int writer = open(BlockPath, O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (writer >= 0) close(writer);
    }
    EXPECT_EQ(answer.get(), GetParam().state);
  }
  if (player) {
    EXPECT_EQ(player->stop(), 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Blocks, HostileBlock, ::testing::ValuesIn(HostileBlocks),
                         [](const auto& test) { return std::string(test.param.name); });
#endif  // !_WIN32

}  // namespace
}  // namespace melvarin
