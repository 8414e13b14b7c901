#include <windows.h>

#include "process_resources.h"

namespace melvarin::testing {

// Mapped views, found by walking the address space, plus the handle count. (Wine reports no
// handle count; there the views are counted, and a kept handle shows in that the player's
// block then outlives the player.)
std::size_t openResourceCount() {
  std::size_t count = 0;
  MEMORY_BASIC_INFORMATION region{};
  for (const char* at = nullptr; VirtualQuery(at, &region, sizeof region) == sizeof region;
       at = static_cast<const char*>(region.BaseAddress) + region.RegionSize) {
    if (region.State != MEM_FREE && region.Type == MEM_MAPPED &&
        region.BaseAddress == region.AllocationBase) {
      ++count;
    }
  }
  DWORD handles = 0;
  if (GetProcessHandleCount(GetCurrentProcess(), &handles)) count += handles;
  return count;
}

}  // namespace melvarin::testing
