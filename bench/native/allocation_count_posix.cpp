// The allocation count's hooks on POSIX: this program replaces the C allocator (which operator
// new uses too) with a counting one, counts anonymous memory mappings apart, and loads the
// library as the Java VM does, so that the library binds to these.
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

#include "allocation_count.h"
#include "player_process.h"

extern "C" {
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* block, std::size_t size);
void* __libc_memalign(std::size_t alignment, std::size_t size);
void __libc_free(void* block);
}

namespace {

using melvarin::bench::allocations;
using melvarin::bench::anonymousMappings;
using melvarin::bench::counting;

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

namespace melvarin::bench {

bool countsMappings() { return true; }

Export loadCountedExport(bool) {
  const std::string library = melvarin::testing::programDirectory() + "/" + MELVARIN_LIBRARY_FILE;
  void* handle = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    std::fprintf(stderr, "allocations: cannot load %s: %s\n", library.c_str(), dlerror());
    return nullptr;
  }
  const auto currentTrack =
      reinterpret_cast<Export>(dlsym(handle, "Java_melvarin_AIMP_currentTrack"));
  if (currentTrack == nullptr) {
    std::fprintf(stderr, "allocations: no export in %s\n", library.c_str());
    return nullptr;
  }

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
      return nullptr;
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
      return nullptr;
    }
  }

  return currentTrack;
}

}  // namespace melvarin::bench
