// Leak soaks: many calls of the real library's export on each path (a mapped block, one that
// can't be mapped, none, and each JNI failure), with nothing more held by this process
// afterwards than before, read from its own accounting; and once the player has ended, its
// block no longer opens, so no handle or view of ours keeps it alive. A control shows that
// both checks catch a view that is held open.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "loaded_library.h"
#include "player_process.h"
#include "process_accounting.h"
#include "remote_info.h"
#include "stand_in_vm.h"

namespace melvarin::stress {
namespace {

// 100,000 calls per path on the host; 10,000 under Windows, where each call is slower (and
// under Wine a round trip to its server).
long soakCalls() {
  const char* text = std::getenv("MELVARIN_SOAK_CALLS");
  const long calls = text != nullptr ? std::atol(text) : 0;
#ifdef _WIN32
  return calls > 0 ? calls : 10'000;
#else
  return calls > 0 ? calls : 100'000;
#endif
}

// The accounting before a soak, read twice so that whatever reading it allocates the first time
// (whose memory the allocator may map) is in place before the count is taken.
Accounting baseline() {
  accountingNow();
  return accountingNow();
}

const std::vector<std::string> Track = {"--album", "Best", "--artist", "Band", "--title", "Song"};
const std::vector<std::string> TooSmall = {"--too-small"};
const std::vector<JniFailure> Succeeds = {JniFailure::None};
#ifdef _WIN32
// A section whose pages are reserved, none committed: it maps, and each call must unmap the
// view that it refuses to read. And the same with its first page committed and filled.
const std::vector<std::string> Reserved = {"--reserved"};
const std::vector<std::string> TrackInCommittedFirstPage = {
    "--reserved-first-page", "--album", "Best", "--artist", "Band", "--title", "Song"};
#endif

struct Soak {
  const char* name;
  bool player;                      // whether a player runs
  std::vector<std::string> args;    // its arguments
  std::vector<JniFailure> failing;  // one per call, in turn
  Outcome expected;
  std::array<std::size_t, 3> lengths;  // of artist, title, album when three strings
};

void PrintTo(const Soak& soak, std::ostream* os) { *os << soak.name; }

class LeakSoak : public ::testing::TestWithParam<Soak> {};

TEST_P(LeakSoak, HoldsNothingMoreAfterwardsAndTheBlockEndsWithThePlayer) {
  const Soak& soak = GetParam();
  const long calls = soakCalls();
  LoadedLibrary library;
  std::unique_ptr<testing::PlayerProcess> player;
  if (soak.player) player = std::make_unique<testing::PlayerProcess>(soak.args);
  StandInVm vm{};

  // A few calls first, so that whatever the loader or the C library sets up once is counted
  // before the soak rather than in it.
  for (int i = 0; i < 10; ++i) vm.call(library.currentTrack(), soak.failing[0]);
  const Accounting before = baseline();

  long wrong = 0;
  std::string firstProblem;
  for (long i = 0; i < calls; ++i) {
    const JniFailure failure = soak.failing[static_cast<std::size_t>(i) % soak.failing.size()];
    const CallReport report = vm.call(library.currentTrack(), failure);
    const bool fine = report.outcome == soak.expected && (report.outcome != Outcome::ThreeStrings ||
                                                          (report.lengths[0] == soak.lengths[0] &&
                                                           report.lengths[1] == soak.lengths[1] &&
                                                           report.lengths[2] == soak.lengths[2]));
    if (!fine && wrong++ == 0) {
      firstProblem = "call " + std::to_string(i) + ": " + nameOf(report.outcome) +
                     (report.problem != nullptr ? std::string(": ") + report.problem : "");
    }
  }
  const Accounting after = accountingNow();
  std::printf("soak %s: %ld calls; descriptors %zu -> %zu, mappings %zu -> %zu\n", soak.name, calls,
              before.descriptors, after.descriptors, before.mappings, after.mappings);

  EXPECT_EQ(wrong, 0) << firstProblem;
  EXPECT_EQ(after.descriptors, before.descriptors) << "descriptors or handles left open";
  EXPECT_EQ(after.mappings, before.mappings) << "mappings left in place";
  if (player) {
    EXPECT_EQ(player->stop(), 0);
  }
  EXPECT_EQ(vm.call(library.currentTrack(), JniFailure::None).outcome, Outcome::Null)
      << "the block outlived its player";
}

const std::vector<JniFailure> EachFailureWhenMapped = {
    JniFailure::FindClass, JniFailure::NewObjectArray, JniFailure::FirstString,
    JniFailure::SecondString, JniFailure::ThirdString};
const std::vector<JniFailure> EachFailureWhenUnreadable = {JniFailure::FindClass,
                                                           JniFailure::NewObjectArray};

const Soak Soaks[] = {
    {"Mapped", true, Track, Succeeds, Outcome::ThreeStrings, {4, 4, 4}},
    {"Unreadable", true, TooSmall, Succeeds, Outcome::ThreeNulls, {}},
    {"Absent", false, {}, Succeeds, Outcome::Null, {}},
    {"JniFailureWhenMapped", true, Track, EachFailureWhenMapped, Outcome::Null, {}},
    {"JniFailureWhenUnreadable", true, TooSmall, EachFailureWhenUnreadable, Outcome::Null, {}},
#ifdef _WIN32
    {"UnreadableReservedSection", true, Reserved, Succeeds, Outcome::ThreeNulls, {}},
    {"MappedCommittedFirstPage",
     true,
     TrackInCommittedFirstPage,
     Succeeds,
     Outcome::ThreeStrings,
     {4, 4, 4}},
#endif
};

INSTANTIATE_TEST_SUITE_P(Paths, LeakSoak, ::testing::ValuesIn(Soaks),
                         [](const auto& test) { return std::string(test.param.name); });

// The control: a view held open on purpose shows in the accounting (and, on Windows, keeps the
// block alive after its player has ended), so the soaks above would see one that a call left.
TEST(LeakSoakControl, AViewHeldOpenIsCaught) {
  LoadedLibrary library;
  testing::PlayerProcess player(Track);
  StandInVm vm{};
  vm.call(library.currentTrack(), JniFailure::None);
  const Accounting before = baseline();

  // Held in place, not on the heap, so that no allocation adds a mapping of its own.
  std::optional<RemoteInfoView> held(openRemoteInfo());
  ASSERT_EQ(held->state(), RemoteInfoState::Mapped);
  const Accounting holding = accountingNow();
  if (viewsAreMappings()) {
    EXPECT_GT(holding.mappings, before.mappings);
  }
  if (descriptorsAreCounted()) {
    EXPECT_GT(holding.descriptors, before.descriptors);
  }
  held.reset();
  const Accounting released = accountingNow();
  EXPECT_EQ(released.descriptors, before.descriptors);
  EXPECT_EQ(released.mappings, before.mappings);

  held.emplace(openRemoteInfo());
  ASSERT_EQ(player.stop(), 0);
  const Outcome whileHeld = vm.call(library.currentTrack(), JniFailure::None).outcome;
  EXPECT_EQ(whileHeld, heldViewKeepsTheName() ? Outcome::ThreeStrings : Outcome::Null);
  held.reset();
  EXPECT_EQ(vm.call(library.currentTrack(), JniFailure::None).outcome, Outcome::Null);
}

}  // namespace
}  // namespace melvarin::stress
