// A time limit for each GoogleTest case of a test program: a case still running after
// MELVARIN_CASE_SECONDS (given when the program is built) is named on standard error and the
// program ends, so that a hang fails in seconds with its case's name, rather than at CTest's
// limit for the whole program with no case named. Linked into every test program, it registers
// itself before main runs.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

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
