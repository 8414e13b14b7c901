#include <windows.h>

#include "process_accounting.h"

namespace melvarin::stress {

Accounting accountingNow() {
  Accounting now{0, 0};
  MEMORY_BASIC_INFORMATION region{};
  for (const char* at = nullptr; VirtualQuery(at, &region, sizeof region) == sizeof region;
       at = static_cast<const char*>(region.BaseAddress) + region.RegionSize) {
    if (region.State != MEM_FREE && region.Type == MEM_MAPPED &&
        region.BaseAddress == region.AllocationBase) {
      ++now.mappings;
    }
  }
  DWORD handles = 0;
  if (GetProcessHandleCount(GetCurrentProcess(), &handles)) now.descriptors = handles;
  return now;
}

bool descriptorsAreCounted() {
  DWORD handles = 0;
  return GetProcessHandleCount(GetCurrentProcess(), &handles) && handles > 0;
}

bool viewsAreMappings() { return true; }

bool heldViewKeepsTheName() { return true; }

}  // namespace melvarin::stress
