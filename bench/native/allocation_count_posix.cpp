// Counts the heap allocations that the native library makes per call of its export, with no
// clock: this program replaces the C allocator (which operator new uses too) with a counting
// one, loads the library as the Java VM does, and calls the export through a minimal JNIEnv
// against each kind of block that the stand-in player publishes.
#include <dlfcn.h>
#include <jni.h>

#include <atomic>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "player_process.h"

extern "C" {
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* block, std::size_t size);
void* __libc_memalign(std::size_t alignment, std::size_t size);
void __libc_free(void* block);
}

namespace {

std::atomic<bool> counting{false};
std::atomic<long> allocations{0};

void note() noexcept {
  if (counting.load(std::memory_order_relaxed)) allocations.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

// Every way into the C allocator; operator new and delete of libstdc++ come through these.
extern "C" {
void* malloc(std::size_t size) noexcept {
  note();
  return __libc_malloc(size);
}
void* calloc(std::size_t count, std::size_t size) noexcept {
  note();
  return __libc_calloc(count, size);
}
void* realloc(void* block, std::size_t size) noexcept {
  note();
  return __libc_realloc(block, size);
}
void* memalign(std::size_t alignment, std::size_t size) noexcept {
  note();
  return __libc_memalign(alignment, size);
}
void* aligned_alloc(std::size_t alignment, std::size_t size) noexcept {
  note();
  return __libc_memalign(alignment, size);
}
int posix_memalign(void** result, std::size_t alignment, std::size_t size) noexcept {
  note();
  *result = __libc_memalign(alignment, size);
  return *result == nullptr ? 12 /* ENOMEM */ : 0;
}
void free(void* block) noexcept { __libc_free(block); }
}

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

using Export = jobjectArray(JNICALL*)(JNIEnv*, jclass);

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
  counting.store(true);
  for (long i = 0; i < Calls; ++i) {
    results = currentTrack(env, nullptr);
  }
  counting.store(false);
  return allocations.load();
}

}  // namespace

int main(int argc, char** argv) {
  const std::string library = melvarin::testing::programDirectory() + "/" + MELVARIN_LIBRARY_FILE;
  void* handle = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    std::fprintf(stderr, "allocations: cannot load %s: %s\n", library.c_str(), dlerror());
    return 1;
  }
  const auto currentTrack =
      reinterpret_cast<Export>(dlsym(handle, "Java_melvarin_AIMP_currentTrack"));
  if (currentTrack == nullptr) {
    std::fprintf(stderr, "allocations: no export in %s\n", library.c_str());
    return 1;
  }

  JNINativeInterface_ functions;
  std::memset(&functions, 0, sizeof functions);
  functions.FindClass = findClass;
  functions.NewObjectArray = newObjectArray;
  functions.NewString = newString;
  functions.SetObjectArrayElement = setObjectArrayElement;
  JNIEnv env{};
  env.functions = &functions;

  // The hook must see an allocation made while counting, or its zeros mean nothing.
  {
    void* (*volatile allocate)(std::size_t) = malloc;
    counting.store(true);
    void* probe = allocate(16);
    counting.store(false);
    free(probe);
    if (allocations.exchange(0) != 1) {
      std::fprintf(stderr, "allocations: the allocation hook is not in effect\n");
      return 1;
    }
  }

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
  const bool perScenario = argc > 1 && std::strcmp(argv[1], "--per-scenario") == 0;
  long total = 0;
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
      if (perScenario) {
        std::printf("allocations %s: %ld in %ld calls\n", scenario.name, counted, Calls);
      }
      total += counted;
      calls += Calls;
    }
  } catch (const std::exception& error) {
    std::fprintf(stderr, "allocations: %s\n", error.what());
    return 1;
  }
  std::printf("allocations-per-call %ld/%ld\n", total, calls);
  return 0;
}
