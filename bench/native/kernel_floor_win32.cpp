// The Windows kernel calls: OpenFileMappingW, MapViewOfFile, UnmapViewOfFile, CloseHandle.
#include <windows.h>

#include "kernel_floor.h"

namespace melvarin::bench {

namespace {

// The page check, bare: one query answers for the view's 2048 bytes, which lie in its first page.
bool pageReadable(const void* view) noexcept {
  MEMORY_BASIC_INFORMATION run{};
  return VirtualQuery(view, &run, sizeof run) == sizeof run && run.State == MEM_COMMIT &&
         (run.Protect & (PAGE_READONLY | PAGE_READWRITE)) != 0 && (run.Protect & PAGE_GUARD) == 0 &&
         run.RegionSize >= 2048;
}

bool openMapUnmapClose(bool check) noexcept {
  HANDLE handle = OpenFileMappingW(FILE_MAP_READ, FALSE, L"AIMP2_RemoteInfo");
  if (handle == nullptr) return false;
  const void* view = MapViewOfFile(handle, FILE_MAP_READ, 0, 0, 2048);
  bool mapped = view != nullptr;
  if (mapped) {
    if (check) mapped = pageReadable(view);
    UnmapViewOfFile(view);
  }
  CloseHandle(handle);
  return mapped;
}

}  // namespace

bool openMapUnmapClose() noexcept { return openMapUnmapClose(true); }
bool openReleaseUnchecked() noexcept { return openMapUnmapClose(false); }

const void* mapView(BlockHandle handle) noexcept {
  return MapViewOfFile(reinterpret_cast<HANDLE>(handle), FILE_MAP_READ, 0, 0, 2048);
}
void unmapView(const void* view) noexcept { UnmapViewOfFile(view); }
bool checkBlock(BlockHandle, const void* view) noexcept { return pageReadable(view); }

BlockHandle openBlock() noexcept {
  HANDLE handle = OpenFileMappingW(FILE_MAP_READ, FALSE, L"AIMP2_RemoteInfo");
  return handle == nullptr ? NoBlockHandle : reinterpret_cast<BlockHandle>(handle);
}

void closeBlock(BlockHandle handle) noexcept { CloseHandle(reinterpret_cast<HANDLE>(handle)); }

bool mapAndUnmap(BlockHandle handle, bool touch) noexcept {
  const void* view = MapViewOfFile(reinterpret_cast<HANDLE>(handle), FILE_MAP_READ, 0, 0, 2048);
  if (view == nullptr) return false;
  if (touch) static_cast<void>(*static_cast<const volatile unsigned char*>(view));
  UnmapViewOfFile(view);
  return true;
}

// The Windows view is the section itself: there is no read to measure.
bool readInto(BlockHandle, unsigned char*) noexcept { return false; }
bool openReadClose() noexcept { return false; }

}  // namespace melvarin::bench
