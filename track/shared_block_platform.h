// The four kernel calls behind the shared-block access, one implementation per platform:
// Win32 named file mappings, or the POSIX shared-memory stand-in used on other hosts.
#ifndef MELVARIN_TRACK_SHARED_BLOCK_PLATFORM_H
#define MELVARIN_TRACK_SHARED_BLOCK_PLATFORM_H

#include <cstdint>

namespace melvarin::detail {

// A HANDLE on Windows, a file descriptor elsewhere.
using MappingHandle = std::intptr_t;
inline constexpr MappingHandle NoMappingHandle = -1;

// Opens the existing block "AIMP2_RemoteInfo" read-only and not inheritable, or returns
// NoMappingHandle whatever the cause.
MappingHandle openMapping() noexcept;

// Maps the first 2048 bytes of the block read-only, or returns nullptr.
const unsigned char* mapView(MappingHandle handle) noexcept;

void unmapView(const unsigned char* view) noexcept;
void closeMapping(MappingHandle handle) noexcept;

}  // namespace melvarin::detail

#endif  // MELVARIN_TRACK_SHARED_BLOCK_PLATFORM_H
