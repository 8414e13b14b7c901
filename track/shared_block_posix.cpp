// Stand-in for the Windows named file mapping on POSIX hosts: the player's block is the
// shared-memory object "/AIMP2_RemoteInfo". As on Windows, a view longer than the object
// is refused, so an object of fewer than 2048 bytes is readable by nobody.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>

#include "shared_block_platform.h"
#include "track_strings.h"

namespace melvarin::detail {

MappingHandle openMapping() noexcept {
  const int fd = shm_open("/AIMP2_RemoteInfo", O_RDONLY | O_CLOEXEC, 0);
  return fd < 0 ? NoMappingHandle : fd;
}

// The view is a private copy of the object's first 2048 bytes, read when it is mapped, not a
// shared mapping: a process can shrink a POSIX object at any moment, and a read of a shared
// mapping past the object's new end faults (SIGBUS) inside the caller's VM. (A Windows section
// cannot shrink, so there the view is the block itself.) An object shorter than 2048 bytes at
// that moment gives no view.
const unsigned char* mapView(MappingHandle handle) noexcept {
  const int fd = static_cast<int>(handle);
  void* copy = mmap(nullptr, RemoteInfoBlockSize, PROT_READ | PROT_WRITE,
                    MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (copy == MAP_FAILED) return nullptr;
  auto* bytes = static_cast<unsigned char*>(copy);
  std::size_t filled = 0;
  while (filled < RemoteInfoBlockSize) {
    const ssize_t n =
        pread(fd, bytes + filled, RemoteInfoBlockSize - filled, static_cast<off_t>(filled));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      munmap(copy, RemoteInfoBlockSize);
      return nullptr;
    }
    filled += static_cast<std::size_t>(n);
  }
  // Read-only from here on, as a view of the block is.
  if (mprotect(copy, RemoteInfoBlockSize, PROT_READ) != 0) {
    munmap(copy, RemoteInfoBlockSize);
    return nullptr;
  }
  return bytes;
}

void unmapView(const unsigned char* view) noexcept {
  munmap(const_cast<unsigned char*>(view), RemoteInfoBlockSize);
}

void closeMapping(MappingHandle handle) noexcept { close(static_cast<int>(handle)); }

}  // namespace melvarin::detail
