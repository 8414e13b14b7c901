// The POSIX stand-in's kernel calls: shm_open, fstat, mmap, munmap, close.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "kernel_floor.h"

namespace melvarin::bench {

bool openMapUnmapClose() noexcept {
  const int fd = shm_open("/AIMP2_RemoteInfo", O_RDONLY | O_CLOEXEC, 0);
  if (fd < 0) return false;
  struct stat status {};
  bool mapped = false;
  if (fstat(fd, &status) == 0 && status.st_size >= 2048) {
    void* view = mmap(nullptr, 2048, PROT_READ, MAP_SHARED, fd, 0);
    if (view != MAP_FAILED) {
      mapped = true;
      munmap(view, 2048);
    }
  }
  close(fd);
  return mapped;
}

}  // namespace melvarin::bench
