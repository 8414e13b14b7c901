// Stand-in for the Windows named file mapping on POSIX hosts: the player's block is the
// shared-memory object "/AIMP2_RemoteInfo".
#include <fcntl.h>
#include <sys/mman.h>  // shm_open
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>

#include "shared_block_platform.h"
#include "track_strings.h"

namespace melvarin::detail {

// Any user can make an entry under the name in /dev/shm, so the object is opened without
// waiting (a FIFO would otherwise block the open until a writer came) and not through a link,
// and it counts as the player's block only if it is a regular file of the calling user: the
// stand-in's equivalent of the session's own namespace on Windows. Anything else is no block.
MappingHandle openMapping() noexcept {
  const int fd = shm_open("/AIMP2_RemoteInfo", O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC, 0);
  if (fd < 0) return NoMappingHandle;
  struct stat status {};
  if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) || status.st_uid != geteuid()) {
    close(fd);
    return NoMappingHandle;
  }
  return fd;
}

// The view is a copy of the object's first 2048 bytes, read into the owner's buffer, not a
// mapping: a process can shrink a POSIX object at any moment, and a read of a mapping past the
// object's new end faults (SIGBUS) inside the caller's VM. An object shorter than 2048 bytes at
// that moment gives no view, as Windows refuses a view longer than the section.
const unsigned char* mapView(MappingHandle handle, ViewBuffer& buffer) noexcept {
  const int fd = static_cast<int>(handle);
  std::size_t filled = 0;
  while (filled < RemoteInfoBlockSize) {
    const ssize_t n =
        pread(fd, buffer.bytes + filled, RemoteInfoBlockSize - filled, static_cast<off_t>(filled));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return nullptr;
    filled += static_cast<std::size_t>(n);
  }
  return buffer.bytes;
}

// The copy is in our own memory, where every byte can be read.
bool viewReadable(const unsigned char*) noexcept { return true; }

// The copy lives in the buffer, wherever the owner has moved it since; the view only marks it.
const unsigned char* viewBytes(const unsigned char*, const ViewBuffer& buffer) noexcept {
  return buffer.bytes;
}

// Nothing was mapped.
void unmapView(const unsigned char*) noexcept {}

void closeMapping(MappingHandle handle) noexcept { close(static_cast<int>(handle)); }

}  // namespace melvarin::detail
