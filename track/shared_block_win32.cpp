// Named file mappings of the Windows kernel.
#include <windows.h>

#include "page_check.h"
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

// A publisher can create the section with SEC_RESERVE and commit none of its pages (or not those
// the view spans): the section opens and maps without error, and the first read of the view
// faults in the caller's process. So the view is kept only if all its pages are committed and
// readable. Checked once, this holds until we unmap the view:
// - Committed pages of a section cannot be decommitted: the documentation of CreateFileMapping
//   says so of SEC_RESERVE sections (once committed, VirtualFree can neither free nor decommit
//   them), and a SEC_COMMIT section is committed whole from its creation. The section itself
//   lives while our handle and view hold it, and it cannot shrink.
// - Protection belongs to each view: VirtualProtect in the publisher's process changes only its
//   own view. Changing ours takes VirtualProtectEx with PROCESS_VM_OPERATION on our process, and
//   a process holding that can do far worse than make a read fault.
// What no query shows is the backing store of a section mapped from a file: if that file lives
// on media that fail or go away (a removed drive, a lost network share), reading a page that is
// not in memory raises EXCEPTION_IN_PAGE_ERROR. That case remains (docs/reliability.md).
bool viewReadable(const unsigned char* view) noexcept {
  return pagesReadable(view, RemoteInfoBlockSize);
}

const unsigned char* viewBytes(const unsigned char* view, const ViewBuffer&) noexcept {
  return view;
}

void unmapView(const unsigned char* view) noexcept { UnmapViewOfFile(view); }

void closeMapping(MappingHandle handle) noexcept { CloseHandle(reinterpret_cast<HANDLE>(handle)); }

}  // namespace melvarin::detail
