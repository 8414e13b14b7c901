// Counts the heap allocations that the native library makes per call of its export, with no
// clock: this program replaces the C allocator (which operator new uses too) with a counting
// one, and counts anonymous memory mappings apart, loads the library as the Java VM does, and calls
// the export through a minimal JNIEnv against each kind of block that the stand-in player
// publishes.
#include <dlfcn.h>
#include <jni.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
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

std::atomic<long> anonymousMappings{0};

void noteMapping() noexcept {
  if (counting.load(std::memory_order_relaxed)) {
    anonymousMappings.fetch_add(1, std::memory_order_relaxed);
  }
}

void note() noexcept {
  if (counting.load(std::memory_order_relaxed)) allocations.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

// Exported, so that the library this program loads binds to them rather than to the C library.
#define MELVARIN_HOOK __attribute__((visibility("default")))

// Every way into the C allocator; operator new and delete of libstdc++ come through these.
extern "C" {
MELVARIN_HOOK void* malloc(std::size_t size) noexcept {
  note();
  return __libc_malloc(size);
}
MELVARIN_HOOK void* calloc(std::size_t count, std::size_t size) noexcept {
  note();
  return __libc_calloc(count, size);
}
MELVARIN_HOOK void* realloc(void* block, std::size_t size) noexcept {
  note();
  return __libc_realloc(block, size);
}
MELVARIN_HOOK void* memalign(std::size_t alignment, std::size_t size) noexcept {
  note();
  return __libc_memalign(alignment, size);
}
MELVARIN_HOOK void* aligned_alloc(std::size_t alignment, std::size_t size) noexcept {
  note();
  return __libc_memalign(alignment, size);
}
MELVARIN_HOOK int posix_memalign(void** result, std::size_t alignment, std::size_t size) noexcept {
  note();
  *result = __libc_memalign(alignment, size);
  return *result == nullptr ? 12 /* ENOMEM */ : 0;
}
MELVARIN_HOOK void free(void* block) noexcept { __libc_free(block); }

// Anonymous memory mappings are counted apart: they are not heap allocations, but they are
// memory that a call takes from the kernel and gives back. The stand-in reads the block into
// the owner's buffer, so none is expected.
MELVARIN_HOOK void* mmap(void* address, std::size_t length, int protection, int flags, int fd,
                         off_t offset) noexcept {
  if ((flags & MAP_ANONYMOUS) != 0) noteMapping();
  const long result = syscall(SYS_mmap, address, length, protection, flags, fd, offset);
  if (result < 0 && result > -4096) {
    errno = static_cast<int>(-result);
    return MAP_FAILED;
  }
  return reinterpret_cast<void*>(result);
}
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
  anonymousMappings.store(0);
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

  // The hooks must see an allocation made while counting through the symbol that a loaded
  // library binds to, or their zeros mean nothing.
  {
    using Allocate = void* (*)(std::size_t);
    const auto allocate = reinterpret_cast<Allocate>(dlsym(RTLD_DEFAULT, "malloc"));
    counting.store(true);
    void* probe = allocate(16);
    counting.store(false);
    free(probe);
    if (allocations.exchange(0) != 1) {
      std::fprintf(stderr, "allocations: the allocation hook is not in effect\n");
      return 1;
    }
  }
  // The same for mappings, through the symbol that a loaded library binds to.
  {
    using Map = void* (*)(void*, std::size_t, int, int, int, off_t);
    const auto map = reinterpret_cast<Map>(dlsym(RTLD_DEFAULT, "mmap"));
    counting.store(true);
    void* probe = map(nullptr, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    counting.store(false);
    if (probe != MAP_FAILED) munmap(probe, 4096);
    if (anonymousMappings.exchange(0) != 1) {
      std::fprintf(stderr, "allocations: the mapping hook is not in effect\n");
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
        std::printf("allocations %s: %ld, anonymous mappings %ld, in %ld calls\n", scenario.name,
                    counted, mapped, Calls);
      }
      total += counted;
      totalMappings += mapped;
      calls += Calls;
    }
  } catch (const std::exception& error) {
    std::fprintf(stderr, "allocations: %s\n", error.what());
    return 1;
  }
  std::printf("anonymous-mappings-per-call %ld/%ld\n", totalMappings, calls);
  std::printf("allocations-per-call %ld/%ld\n", total, calls);
  return 0;
}
