#include <windows.h>

#include <cstdint>

#include "page_check.h"

namespace melvarin::detail {
namespace {

bool allowsReading(DWORD protection) noexcept {
  if ((protection & (PAGE_GUARD | PAGE_NOACCESS)) != 0) return false;
  constexpr DWORD Readable = PAGE_READONLY | PAGE_READWRITE | PAGE_WRITECOPY | PAGE_EXECUTE_READ |
                             PAGE_EXECUTE_READWRITE | PAGE_EXECUTE_WRITECOPY;
  return (protection & Readable) != 0;
}

}  // namespace

// VirtualQuery describes the run of pages from the one holding `at` that share one state and
// protection; the range is readable when each run it reaches is.
bool pagesReadable(const void* begin, std::size_t size) noexcept {
  auto at = reinterpret_cast<std::uintptr_t>(begin);
  const std::uintptr_t end = at + size;
  while (at < end) {
    MEMORY_BASIC_INFORMATION run{};
    if (VirtualQuery(reinterpret_cast<const void*>(at), &run, sizeof run) != sizeof run) {
      return false;
    }
    if (run.State != MEM_COMMIT || !allowsReading(run.Protect)) return false;
    const std::uintptr_t runEnd =
        reinterpret_cast<std::uintptr_t>(run.BaseAddress) + run.RegionSize;
    if (runEnd <= at) return false;  // never the case; but never loop on it either
    at = runEnd;
  }
  return true;
}

}  // namespace melvarin::detail
