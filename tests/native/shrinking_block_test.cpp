// A POSIX publisher can shrink its shared-memory object at any moment, even while we read it;
// reading must never fault. (A Windows section cannot shrink.)
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "remote_info.h"

namespace {

// Runs in a child process of the death test, so that a fault shows as a signal, not a crash
// of the test program.
[[noreturn]] void readWhileTheBlockShrinks() {
  const int fd = shm_open("/AIMP2_RemoteInfo", O_RDWR | O_CREAT | O_EXCL, 0600);
  if (fd < 0) std::_Exit(2);
  std::atomic<bool> stop{false};
  std::thread shrinker([&] {
    while (!stop) {
      if (ftruncate(fd, 2048) != 0 || ftruncate(fd, 0) != 0) std::_Exit(3);
    }
  });
  int mapped = 0;
  int unreadable = 0;
  for (int i = 0; i < 200000 && (mapped == 0 || unreadable == 0 || i < 20000); ++i) {
    const melvarin::RemoteInfoView view = melvarin::openRemoteInfo();
    if (view.state() == melvarin::RemoteInfoState::Mapped) {
      ++mapped;
      (void)melvarin::readTrackStrings(view.block());
    } else if (view.state() == melvarin::RemoteInfoState::Unreadable) {
      ++unreadable;
    }
  }
  stop = true;
  shrinker.join();
  shm_unlink("/AIMP2_RemoteInfo");
  // Both sizes were seen, so reads did meet the block at 2048 bytes while it was shrinking.
  std::_Exit(mapped > 0 && unreadable > 0 ? 0 : 4);
}

TEST(ShrinkingBlockDeathTest, ReadingNeverFaults) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(readWhileTheBlockShrinks(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
