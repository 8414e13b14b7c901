// The allocation count's hooks on Windows: this program loads the DLL as the Java VM does and
// points every allocator that the DLL imports (its import address table) at a counting wrapper.
// An imported function that looks like an allocator and has no wrapper here stops the count.
#include <jni.h>
#include <windows.h>

#include <atomic>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "allocation_count.h"
#include "player_process.h"

namespace {

using melvarin::bench::allocations;
using melvarin::bench::counting;
using melvarin::bench::Export;

void note() noexcept {
  if (counting.load(std::memory_order_relaxed)) allocations.fetch_add(1, std::memory_order_relaxed);
}

// The original entry of each wrapped import, and its wrapper.
using Malloc = void*(__cdecl*)(std::size_t);
using Calloc = void*(__cdecl*)(std::size_t, std::size_t);
using Realloc = void*(__cdecl*)(void*, std::size_t);
using AlignedMalloc = void*(__cdecl*)(std::size_t, std::size_t);
using Strdup = char*(__cdecl*)(const char*);
using Wcsdup = wchar_t*(__cdecl*)(const wchar_t*);
using HeapAllocFn = LPVOID(WINAPI*)(HANDLE, DWORD, SIZE_T);
using HeapReAllocFn = LPVOID(WINAPI*)(HANDLE, DWORD, LPVOID, SIZE_T);
using LocalAllocFn = HLOCAL(WINAPI*)(UINT, SIZE_T);
using GlobalAllocFn = HGLOBAL(WINAPI*)(UINT, SIZE_T);
using VirtualAllocFn = LPVOID(WINAPI*)(LPVOID, SIZE_T, DWORD, DWORD);

Malloc originalMalloc;
Calloc originalCalloc;
Realloc originalRealloc;
AlignedMalloc originalAlignedMalloc;
Strdup originalStrdup;
Wcsdup originalWcsdup;
HeapAllocFn originalHeapAlloc;
HeapReAllocFn originalHeapReAlloc;
LocalAllocFn originalLocalAlloc;
GlobalAllocFn originalGlobalAlloc;
VirtualAllocFn originalVirtualAlloc;

void* __cdecl countedMalloc(std::size_t size) {
  note();
  return originalMalloc(size);
}
void* __cdecl countedCalloc(std::size_t count, std::size_t size) {
  note();
  return originalCalloc(count, size);
}
void* __cdecl countedRealloc(void* block, std::size_t size) {
  note();
  return originalRealloc(block, size);
}
void* __cdecl countedAlignedMalloc(std::size_t size, std::size_t alignment) {
  note();
  return originalAlignedMalloc(size, alignment);
}
char* __cdecl countedStrdup(const char* text) {
  note();
  return originalStrdup(text);
}
wchar_t* __cdecl countedWcsdup(const wchar_t* text) {
  note();
  return originalWcsdup(text);
}
LPVOID WINAPI countedHeapAlloc(HANDLE heap, DWORD flags, SIZE_T size) {
  note();
  return originalHeapAlloc(heap, flags, size);
}
LPVOID WINAPI countedHeapReAlloc(HANDLE heap, DWORD flags, LPVOID block, SIZE_T size) {
  note();
  return originalHeapReAlloc(heap, flags, block, size);
}
HLOCAL WINAPI countedLocalAlloc(UINT flags, SIZE_T size) {
  note();
  return originalLocalAlloc(flags, size);
}
HGLOBAL WINAPI countedGlobalAlloc(UINT flags, SIZE_T size) {
  note();
  return originalGlobalAlloc(flags, size);
}
LPVOID WINAPI countedVirtualAlloc(LPVOID address, SIZE_T size, DWORD type, DWORD protection) {
  note();
  return originalVirtualAlloc(address, size, type, protection);
}

template <typename Function>
ULONG_PTR entryOf(Function function) {
  return reinterpret_cast<ULONG_PTR>(function);
}

template <typename Function>
void keep(ULONG_PTR entry, Function& original) {
  original = reinterpret_cast<Function>(reinterpret_cast<void (*)()>(entry));
}

// Replaces the import address table entry of `name` with its counting wrapper; false when this
// program has no wrapper for it.
bool wrap(const char* name, ULONG_PTR& slot) {
  ULONG_PTR wrapper = 0;
  if (std::strcmp(name, "malloc") == 0) {
    keep(slot, originalMalloc);
    wrapper = entryOf(countedMalloc);
  } else if (std::strcmp(name, "calloc") == 0) {
    keep(slot, originalCalloc);
    wrapper = entryOf(countedCalloc);
  } else if (std::strcmp(name, "realloc") == 0) {
    keep(slot, originalRealloc);
    wrapper = entryOf(countedRealloc);
  } else if (std::strcmp(name, "_aligned_malloc") == 0) {
    keep(slot, originalAlignedMalloc);
    wrapper = entryOf(countedAlignedMalloc);
  } else if (std::strcmp(name, "_strdup") == 0 || std::strcmp(name, "strdup") == 0) {
    keep(slot, originalStrdup);
    wrapper = entryOf(countedStrdup);
  } else if (std::strcmp(name, "_wcsdup") == 0 || std::strcmp(name, "wcsdup") == 0) {
    keep(slot, originalWcsdup);
    wrapper = entryOf(countedWcsdup);
  } else if (std::strcmp(name, "HeapAlloc") == 0) {
    keep(slot, originalHeapAlloc);
    wrapper = entryOf(countedHeapAlloc);
  } else if (std::strcmp(name, "HeapReAlloc") == 0) {
    keep(slot, originalHeapReAlloc);
    wrapper = entryOf(countedHeapReAlloc);
  } else if (std::strcmp(name, "LocalAlloc") == 0) {
    keep(slot, originalLocalAlloc);
    wrapper = entryOf(countedLocalAlloc);
  } else if (std::strcmp(name, "GlobalAlloc") == 0) {
    keep(slot, originalGlobalAlloc);
    wrapper = entryOf(countedGlobalAlloc);
  } else if (std::strcmp(name, "VirtualAlloc") == 0) {
    keep(slot, originalVirtualAlloc);
    wrapper = entryOf(countedVirtualAlloc);
  } else {
    return false;
  }
  DWORD protection = 0;
  VirtualProtect(&slot, sizeof slot, PAGE_READWRITE, &protection);
  slot = wrapper;
  VirtualProtect(&slot, sizeof slot, protection, &protection);
  return true;
}

bool looksLikeAllocator(const char* name) {
  std::string lower(name);
  for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  const bool endsInDup = lower.size() >= 3 && lower.compare(lower.size() - 3, 3, "dup") == 0;
  return lower.find("alloc") != std::string::npos || endsInDup;
}

// Wraps every allocator that `module` imports. Returns the number wrapped, or -1 when an
// import looks like an allocator but has no wrapper. `callocSlot` receives calloc's entry.
int wrapAllocators(HMODULE module, ULONG_PTR*& callocSlot) {
  auto* base = reinterpret_cast<unsigned char*>(module);
  const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
  const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
  const IMAGE_DATA_DIRECTORY& imports =
      nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
  int wrapped = 0;
  for (auto* library = reinterpret_cast<IMAGE_IMPORT_DESCRIPTOR*>(base + imports.VirtualAddress);
       library->Name != 0; ++library) {
    const DWORD namesAt =
        library->OriginalFirstThunk != 0 ? library->OriginalFirstThunk : library->FirstThunk;
    const auto* names = reinterpret_cast<const IMAGE_THUNK_DATA*>(base + namesAt);
    auto* slots = reinterpret_cast<IMAGE_THUNK_DATA*>(base + library->FirstThunk);
    for (; names->u1.AddressOfData != 0; ++names, ++slots) {
      if (IMAGE_SNAP_BY_ORDINAL(names->u1.Ordinal)) continue;
      const auto* byName =
          reinterpret_cast<const IMAGE_IMPORT_BY_NAME*>(base + names->u1.AddressOfData);
      const char* name = reinterpret_cast<const char*>(byName->Name);
      if (wrap(name, slots->u1.Function)) {
        ++wrapped;
        if (std::strcmp(name, "calloc") == 0) callocSlot = &slots->u1.Function;
      } else if (looksLikeAllocator(name)) {
        std::fprintf(stderr, "allocations: no wrapper for the import %s\n", name);
        return -1;
      }
    }
  }
  return wrapped;
}

}  // namespace

namespace melvarin::bench {

bool countsMappings() { return false; }

Export loadCountedExport(bool verbose) {
  const std::string library = melvarin::testing::programDirectory() + "\\" + MELVARIN_LIBRARY_FILE;
  HMODULE module = LoadLibraryA(library.c_str());
  if (module == nullptr) {
    std::fprintf(stderr, "allocations: cannot load %s (%lu)\n", library.c_str(), GetLastError());
    return nullptr;
  }
  const auto currentTrack = reinterpret_cast<Export>(
      reinterpret_cast<void (*)()>(GetProcAddress(module, "Java_melvarin_AIMP_currentTrack")));
  if (currentTrack == nullptr) {
    std::fprintf(stderr, "allocations: no export in %s\n", library.c_str());
    return nullptr;
  }
  ULONG_PTR* callocSlot = nullptr;
  const int wrapped = wrapAllocators(module, callocSlot);
  if (wrapped < 0) return nullptr;
  if (verbose) std::printf("allocator imports wrapped: %d\n", wrapped);

  // The wrappers must count what goes through the DLL's own import entries, or zeros mean
  // nothing: call calloc through its entry once while counting.
  if (callocSlot != nullptr) {
    Calloc viaImport = nullptr;
    keep(*callocSlot, viaImport);
    counting.store(true);
    void* probe = viaImport(1, 16);
    counting.store(false);
    std::free(probe);
    if (allocations.exchange(0) != 1) {
      std::fprintf(stderr, "allocations: the allocation hook is not in effect\n");
      return nullptr;
    }
  }

  return currentTrack;
}

}  // namespace melvarin::bench
