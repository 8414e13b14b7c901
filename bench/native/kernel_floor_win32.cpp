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

}  // namespace melvarin::bench
