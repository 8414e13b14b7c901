// Named file mappings of the Windows kernel.
#include <windows.h>

#include "shared_block_platform.h"
#include "track_strings.h"

namespace melvarin::detail {

MappingHandle openMapping() noexcept {
  HANDLE handle = OpenFileMappingW(FILE_MAP_READ, FALSE, L"AIMP2_RemoteInfo");
  return handle == nullptr ? NoMappingHandle : reinterpret_cast<MappingHandle>(handle);
}

const unsigned char* mapView(MappingHandle handle, ViewBuffer&) noexcept {
  return static_cast<const unsigned char*>(
      MapViewOfFile(reinterpret_cast<HANDLE>(handle), FILE_MAP_READ, 0, 0, RemoteInfoBlockSize));
}

const unsigned char* viewBytes(const unsigned char* view, const ViewBuffer&) noexcept {
  return view;
}

void unmapView(const unsigned char* view) noexcept { UnmapViewOfFile(view); }

void closeMapping(MappingHandle handle) noexcept { CloseHandle(reinterpret_cast<HANDLE>(handle)); }

}  // namespace melvarin::detail
