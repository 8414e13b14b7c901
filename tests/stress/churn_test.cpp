// Churn across the process boundary: the stand-in player rewrites its block as fast as it can
// (wild lengths, sums that wrap, text changing) while 16 threads of this process call the real
// library's export through stand-in VMs; then the player ends while they go on calling. Every
// result must be well formed, and once the player is gone its block no longer opens.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "loaded_library.h"
#include "player_process.h"
#include "stand_in_vm.h"

namespace melvarin::stress {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int Threads = 16;

double churnSeconds() {
  const char* text = std::getenv("MELVARIN_CHURN_SECONDS");
  const double seconds = text != nullptr ? std::atof(text) : 0;
  return seconds > 0 ? seconds : 5;
}

// The stages of the run, as each call sees them before and after it.
enum Stage : int { PlayerRuns, PlayerEnding, PlayerGone, Done };

// What one thread saw.
struct Tally {
  long calls = 0;
  long strings = 0;      // three strings while the player ran
  long lateStrings = 0;  // three strings while the player was ending or gone
  long nulls = 0;        // null, only once the player was ending
  long wrong = 0;        // anything else
  long emptyStrings = 0, fullStrings = 0, otherStrings = 0;  // lengths 0, 255, between
  bool calledAfterThePlayer = false;
  std::string firstProblem;
};

// Calls until the stage is Done; counts itself in `callersAfter` once it has made a call that
// began after the player had gone.
void callUntilDone(CurrentTrackFunction method, const std::atomic<int>& stage,
                   std::atomic<int>& callersAfter, Tally& tally) {
  StandInVm vm{};
  for (;;) {
    const int before = stage.load();
    if (before == Done) return;
    const CallReport report = vm.call(method, JniFailure::None);
    const int after = stage.load();
    ++tally.calls;
    if (before == PlayerGone && !tally.calledAfterThePlayer) {
      tally.calledAfterThePlayer = true;
      ++callersAfter;
    }

    // While the player certainly ran for the whole call, only three strings will do; while it
    // ended, null too.
    bool fine = false;
    if (report.outcome == Outcome::ThreeStrings) {
      fine = true;
      ++(after == PlayerRuns ? tally.strings : tally.lateStrings);
      for (const std::size_t length : report.lengths) {
        ++(length == 0     ? tally.emptyStrings
           : length == 255 ? tally.fullStrings
                           : tally.otherStrings);
      }
    } else if (report.outcome == Outcome::Null && after != PlayerRuns) {
      fine = true;
      ++tally.nulls;
    }
    if (!fine) {
      ++tally.wrong;
      if (tally.firstProblem.empty()) {
        tally.firstProblem = std::string(nameOf(report.outcome)) +
                             (report.problem != nullptr ? std::string(": ") + report.problem : "");
      }
    }
  }
}

TEST(Churn, SixteenThreadsSeeOnlyWellFormedResultsWhileThePlayerRewritesAndEnds) {
  LoadedLibrary library;
  testing::PlayerProcess player({"--churn"});
  std::atomic<int> stage{PlayerRuns};
  std::atomic<int> callersAfter{0};
  std::vector<Tally> tallies(Threads);
  std::vector<std::thread> threads;
  for (Tally& tally : tallies) {
    threads.emplace_back(callUntilDone, library.currentTrack(), std::cref(stage),
                         std::ref(callersAfter), std::ref(tally));
  }

  const auto start = Clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(churnSeconds()));
  stage = PlayerEnding;
  const int status = player.stop();
  stage = PlayerGone;
  // Each thread goes on calling for a while after the player has gone: at least half a second,
  // and until each has made a call then (at most 10 seconds, should one be stuck).
  const auto gone = Clock::now();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  while (callersAfter.load() < Threads && Clock::now() - gone < std::chrono::seconds(10)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  stage = Done;
  for (std::thread& thread : threads) thread.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();

  EXPECT_EQ(status, 0);
  Tally total;
  for (const Tally& tally : tallies) {
    total.calls += tally.calls;
    total.strings += tally.strings;
    total.lateStrings += tally.lateStrings;
    total.nulls += tally.nulls;
    total.wrong += tally.wrong;
    total.emptyStrings += tally.emptyStrings;
    total.fullStrings += tally.fullStrings;
    total.otherStrings += tally.otherStrings;
    EXPECT_TRUE(tally.calledAfterThePlayer) << "a thread made no call after the player ended";
    if (total.firstProblem.empty()) total.firstProblem = tally.firstProblem;
  }
  std::printf(
      "churn: %ld calls from %d threads in %.1f s: %ld with the player running, %ld while "
      "it ended (%ld null); strings of 0 units: %ld, of 255: %ld, between: %ld\n",
      total.calls, Threads, seconds, total.strings, total.lateStrings + total.nulls, total.nulls,
      total.emptyStrings, total.fullStrings, total.otherStrings);

  EXPECT_EQ(total.wrong, 0) << "first: " << total.firstProblem;
  EXPECT_GT(total.strings, 0);
  // The churn reached the cases that matter: empty strings, strings cut to 255, others.
  EXPECT_GT(total.emptyStrings, 0);
  EXPECT_GT(total.fullStrings, 0);
  EXPECT_GT(total.otherStrings, 0);

  // No call of ours keeps the block alive: with the player gone, the name no longer opens.
  StandInVm vm{};
  const CallReport last = vm.call(library.currentTrack(), JniFailure::None);
  EXPECT_EQ(last.outcome, Outcome::Null) << "the block outlived its player";
}

}  // namespace
}  // namespace melvarin::stress
