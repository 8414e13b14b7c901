// The driver of the allocation count: calls the export 1000 times against each kind of block
// that the stand-in player publishes (none, too small, typical, worst, rewritten continuously)
// and prints what the hooks counted.
#include "allocation_count.h"

#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "player_process.h"

namespace melvarin::bench {

std::atomic<bool> counting{false};
std::atomic<long> allocations{0};
std::atomic<long> anonymousMappings{0};

namespace {

// A JNIEnv with only the four functions that the export may call; every other slot is null,
// so a call of any other function ends this program. The objects it hands out are dummies.
struct ObjectStandIn {
  int unused;
};
ObjectStandIn stringClassStandIn, arrayStandIn, stringStandIn;

jclass JNICALL findClass(JNIEnv*, const char*) {
  return reinterpret_cast<jclass>(&stringClassStandIn);
}
jobjectArray JNICALL newObjectArray(JNIEnv*, jsize, jclass, jobject) {
  return reinterpret_cast<jobjectArray>(&arrayStandIn);
}
jstring JNICALL newString(JNIEnv*, const jchar*, jsize) {
  return reinterpret_cast<jstring>(&stringStandIn);
}
void JNICALL setObjectArrayElement(JNIEnv*, jobjectArray, jsize, jobject) {}

struct Scenario {
  const char* name;
  std::vector<std::string> playerArguments;  // empty: no player
};

std::string repeated(const std::string& pattern, std::size_t count) {
  std::string text;
  for (std::size_t i = 0; i < count; ++i) text += pattern[i % pattern.size()];
  return text;
}

constexpr long Calls = 1000;
jobjectArray volatile results;  // keeps each call's result observable

long countAllocations(Export currentTrack, JNIEnv* env) {
  allocations.store(0);
  anonymousMappings.store(0);
  counting.store(true);
  for (long i = 0; i < Calls; ++i) results = currentTrack(env, nullptr);
  counting.store(false);
  return allocations.load();
}

}  // namespace
}  // namespace melvarin::bench

int main(int argc, char** argv) {
  using namespace melvarin::bench;
  const bool perScenario = argc > 1 && std::strcmp(argv[1], "--per-scenario") == 0;
  const Export currentTrack = loadCountedExport(perScenario);
  if (currentTrack == nullptr) return 1;

  JNINativeInterface_ functions;
  std::memset(&functions, 0, sizeof functions);
  functions.FindClass = findClass;
  functions.NewObjectArray = newObjectArray;
  functions.NewString = newString;
  functions.SetObjectArrayElement = setObjectArrayElement;
  JNIEnv env{};
  env.functions = &functions;

  const std::vector<Scenario> scenarios = {
      {"no-player", {}},
      {"too-small", {"--too-small", "--until-stdin-closes"}},
      {"typical",
       {"--album", "Best of 2019", "--artist", "Band", "--title", "Song of the Night", "--file",
        "C:\\Music\\Band\\07 - Song of the Night.mp3", "--until-stdin-closes"}},
      {"worst",
       {"--album", repeated("Album ", 255), "--artist", repeated("Artist ", 255), "--date",
        repeated("2019", 15), "--file", repeated("C:\\Music\\", 190), "--genre",
        repeated("Rock", 10), "--title", repeated("Title ", 255), "--until-stdin-closes"}},
      {"churn", {"--churn", "--until-stdin-closes"}},
  };
  long total = 0;
  long totalMappings = 0;
  long calls = 0;
  try {
    for (const Scenario& scenario : scenarios) {
      long counted = 0;
      if (scenario.playerArguments.empty()) {
        counted = countAllocations(currentTrack, &env);
      } else {
        melvarin::testing::PlayerProcess player(scenario.playerArguments);
        counted = countAllocations(currentTrack, &env);
        player.stop();
      }
      const long mapped = anonymousMappings.load();
      if (perScenario) {
        std::printf("allocations %s: %ld", scenario.name, counted);
        if (countsMappings()) std::printf(", anonymous mappings %ld", mapped);
        std::printf(", in %ld calls\n", Calls);
      }
      total += counted;
      totalMappings += mapped;
      calls += Calls;
    }
  } catch (const std::exception& error) {
    std::fprintf(stderr, "allocations: %s\n", error.what());
    return 1;
  }
  if (countsMappings()) std::printf("anonymous-mappings-per-call %ld/%ld\n", totalMappings, calls);
  std::printf("allocations-per-call %ld/%ld\n", total, calls);
  return 0;
}
