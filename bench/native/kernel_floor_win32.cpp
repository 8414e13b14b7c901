// The Windows kernel calls: OpenFileMappingW, MapViewOfFile, UnmapViewOfFile, CloseHandle.
#include <windows.h>

#include "kernel_floor.h"

namespace melvarin::bench {

bool openMapUnmapClose() noexcept {
  HANDLE handle = OpenFileMappingW(FILE_MAP_READ, FALSE, L"AIMP2_RemoteInfo");
  if (handle == nullptr) return false;
  const void* view = MapViewOfFile(handle, FILE_MAP_READ, 0, 0, 2048);
  const bool mapped = view != nullptr;
  if (mapped) UnmapViewOfFile(view);
  CloseHandle(handle);
  return mapped;
}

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
