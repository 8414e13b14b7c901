// A time limit for each GoogleTest case of a test program: a case still running after
// MELVARIN_CASE_SECONDS (given when the program is built) is named on standard error and the
// program ends, so that a hang fails in seconds with its case's name, rather than at CTest's
// limit for the whole program with no case named. On POSIX it ends the program's own children
// first (a stand-in player that the case left running), so that none outlives the run and holds
// the player's block. Linked into every test program, it registers itself before main runs.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#ifndef _WIN32
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#endif

#ifndef MELVARIN_CASE_SECONDS
#error "MELVARIN_CASE_SECONDS: the time limit of each case, in seconds"
#endif

namespace {

using Clock = std::chrono::steady_clock;

// What the watching thread sees. Never destroyed: the thread waits on it until the program ends.
struct Watch {
  std::mutex lock;
  std::condition_variable changed;
  std::string name;
  Clock::time_point deadline;
  bool running = false;
};

#ifndef _WIN32
// Ends each process whose parent is this one, and removes the block that an ended stand-in
// player leaves under the player's name.
void endChildren() {
  DIR* processes = opendir("/proc");
  if (processes == nullptr) return;
  const std::string ours = "PPid:\t" + std::to_string(getpid());
  bool ended = false;
  while (const dirent* entry = readdir(processes)) {
    const std::string pid = entry->d_name;
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream status("/proc/" + pid + "/status");
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("PPid:", 0) != 0) continue;
      if (line == ours) {
        kill(static_cast<pid_t>(std::stol(pid)), SIGKILL);
        ended = true;
      }
      break;
    }
  }
  closedir(processes);
  if (ended) unlink("/dev/shm/AIMP2_RemoteInfo");
}
#else
void endChildren() {}
#endif

[[noreturn]] void watch(Watch& state) {
  std::unique_lock<std::mutex> hold(state.lock);
  for (;;) {
    if (!state.running) {
      state.changed.wait(hold);
    } else if (Clock::now() < state.deadline) {
      state.changed.wait_until(hold, state.deadline);
    } else {
      std::fprintf(stderr, "\n%s: still running after %d s, the limit of each case: ended\n",
                   state.name.c_str(), MELVARIN_CASE_SECONDS);
      std::fflush(stderr);
      endChildren();
      std::_Exit(124);
    }
  }
}

class CaseDeadline : public ::testing::EmptyTestEventListener {
 public:
  explicit CaseDeadline(Watch& state) : state_(state) {}

  void OnTestStart(const ::testing::TestInfo& test) override {
    const std::lock_guard<std::mutex> hold(state_.lock);
    state_.name = std::string(test.test_suite_name()) + "." + test.name();
    state_.deadline = Clock::now() + std::chrono::seconds(MELVARIN_CASE_SECONDS);
    state_.running = true;
    state_.changed.notify_all();
  }

  void OnTestEnd(const ::testing::TestInfo&) override {
    const std::lock_guard<std::mutex> hold(state_.lock);
    state_.running = false;
    state_.changed.notify_all();
  }

 private:
  Watch& state_;
};

Watch* const state = new Watch;

// GoogleTest owns the listener and deletes it at the end.
const bool registered = [] {
  std::thread(watch, std::ref(*state)).detach();
  ::testing::UnitTest::GetInstance()->listeners().Append(new CaseDeadline(*state));
  return true;
}();

}  // namespace
