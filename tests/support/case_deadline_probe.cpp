// A test program for the test of the per-case time limit: built with a limit of a few seconds,
// it has one case that passes and one that hangs far longer than any limit, so that only the
// limit ends it (see check_case_deadline.cmake).
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace {

TEST(CaseDeadlineProbe, FinishesInTime) { SUCCEED(); }

TEST(CaseDeadlineProbe, HangsPastItsLimit) {
  for (int second = 0; second < 600; ++second) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  ADD_FAILURE() << "not ended by the per-case limit";
}

}  // namespace
