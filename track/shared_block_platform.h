// The kernel calls behind the shared-block access, one implementation per platform: Win32 named
// file mappings, or the POSIX shared-memory stand-in used on other hosts.
#ifndef MELVARIN_TRACK_SHARED_BLOCK_PLATFORM_H
#define MELVARIN_TRACK_SHARED_BLOCK_PLATFORM_H

#include <cstdint>

#include "track_strings.h"

namespace melvarin::detail {

// A HANDLE on Windows, a file descriptor elsewhere.
using MappingHandle = std::intptr_t;
inline constexpr MappingHandle NoMappingHandle = -1;

// Room for the view where the block is not mapped as it is. A POSIX object can shrink at any
// moment, and a read of a mapping past the object's new end faults, so the POSIX stand-in copies
// the block's first bytes in here; a Windows section cannot shrink, and is mapped.
struct ViewBuffer {
#if !defined(_WIN32)
  alignas(8) unsigned char bytes[RemoteInfoBlockSize];
#endif
};

// Opens the existing block "AIMP2_RemoteInfo" read-only and not inheritable, or returns
// NoMappingHandle whatever the cause.
MappingHandle openMapping() noexcept;

// Makes a read-only view of the block's first 2048 bytes (mapped on Windows, copied into
// `buffer` on POSIX), or returns nullptr.
const unsigned char* mapView(MappingHandle handle, ViewBuffer& buffer) noexcept;

// Whether every page of the view's 2048 bytes is committed and can be read, and stays so while
// the view is mapped; called once on each view that mapView made, before any byte of it is read.
// Any process can publish a section whose pages are only reserved (or an unreadable view can
// otherwise come about), and a read of such a page faults in the caller's process.
bool viewReadable(const unsigned char* view) noexcept;

// The bytes of `view`: the view itself on Windows; on POSIX, `buffer`, the buffer that holds the
// copy now (it moves with its owner).
const unsigned char* viewBytes(const unsigned char* view, const ViewBuffer& buffer) noexcept;

void unmapView(const unsigned char* view) noexcept;
void closeMapping(MappingHandle handle) noexcept;

}  // namespace melvarin::detail

#endif  // MELVARIN_TRACK_SHARED_BLOCK_PLATFORM_H
