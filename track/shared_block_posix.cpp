// Stand-in for the Windows named file mapping on POSIX hosts: the player's block is the
// shared-memory object "/AIMP2_RemoteInfo". As on Windows, a view longer than the object
// is refused, so an object of fewer than 2048 bytes is readable by nobody.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "shared_block_platform.h"
#include "track_strings.h"

namespace melvarin::detail {

MappingHandle openMapping() noexcept {
  const int fd = shm_open("/AIMP2_RemoteInfo", O_RDONLY | O_CLOEXEC, 0);
  return fd < 0 ? NoMappingHandle : fd;
}

const unsigned char* mapView(MappingHandle handle) noexcept {
  const int fd = static_cast<int>(handle);
  struct stat status {};
  if (fstat(fd, &status) != 0 || status.st_size < static_cast<off_t>(RemoteInfoBlockSize)) {
    return nullptr;
  }
  void* view = mmap(nullptr, RemoteInfoBlockSize, PROT_READ, MAP_SHARED, fd, 0);
  return view == MAP_FAILED ? nullptr : static_cast<const unsigned char*>(view);
}

void unmapView(const unsigned char* view) noexcept {
  munmap(const_cast<unsigned char*>(view), RemoteInfoBlockSize);
}

void closeMapping(MappingHandle handle) noexcept { close(static_cast<int>(handle)); }

}  // namespace melvarin::detail
