// The POSIX stand-in's kernel calls: shm_open, fstat, pread, close; and the shared mapping that
// the Windows build makes in their place, as shm_open, fstat, mmap, munmap, close.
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

BlockHandle openBlock() noexcept {
  const int fd = shm_open("/AIMP2_RemoteInfo", O_RDONLY | O_CLOEXEC, 0);
  return fd < 0 ? NoBlockHandle : fd;
}

void closeBlock(BlockHandle handle) noexcept { close(static_cast<int>(handle)); }

bool mapAndUnmap(BlockHandle handle, bool touch) noexcept {
  void* view = mmap(nullptr, 2048, PROT_READ, MAP_SHARED, static_cast<int>(handle), 0);
  if (view == MAP_FAILED) return false;
  if (touch) static_cast<void>(*static_cast<const volatile unsigned char*>(view));
  munmap(view, 2048);
  return true;
}

bool readInto(BlockHandle handle, unsigned char* buffer) noexcept {
  return pread(static_cast<int>(handle), buffer, 2048, 0) == 2048;
}

bool checkBlock(BlockHandle handle, const void*) noexcept {
  struct stat status {};
  return fstat(static_cast<int>(handle), &status) == 0 && S_ISREG(status.st_mode) &&
         status.st_uid == geteuid();
}

const void* mapView(BlockHandle handle) noexcept {
  void* view = mmap(nullptr, 2048, PROT_READ, MAP_SHARED, static_cast<int>(handle), 0);
  return view == MAP_FAILED ? nullptr : view;
}

void unmapView(const void* view) noexcept { munmap(const_cast<void*>(view), 2048); }

namespace {

bool openReadClose(bool check) noexcept {
  const int fd = shm_open("/AIMP2_RemoteInfo", O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC, 0);
  if (fd < 0) return false;
  alignas(64) unsigned char buffer[2048];
  const bool read = (!check || checkBlock(fd, nullptr)) && readInto(fd, buffer);
  close(fd);
  return read;
}

}  // namespace

bool openReadClose() noexcept { return openReadClose(true); }
bool openReleaseUnchecked() noexcept { return openReadClose(false); }

}  // namespace melvarin::bench
