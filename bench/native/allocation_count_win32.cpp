// Counts the heap allocations that LibMelvarin.dll makes per call of its export, with no clock:
// this program loads the DLL as the Java VM does, points every allocator that the DLL imports
// (its import address table) at a counting wrapper, and calls the export through a minimal
// JNIEnv against each kind of block that the stand-in player publishes. An imported function
// that looks like an allocator and has no wrapper here stops the count.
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

#include "player_process.h"

namespace {

std::atomic<bool> counting{false};
std::atomic<long> allocations{0};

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

// A JNIEnv with only the four functions that the export may call; every other slot is null.
struct ObjectStandIn {
  int unused;
};
ObjectStandIn stringClassStandIn, arrayStandIn, stringStandIn;

jclass JNICALL findClass(JNIEnv*, const char*) {
  return reinterpret_cast<jclass>(&stringClassStandIn);
}
jobjectArray JNICALL newObjectArray(JNIEnv*, jsize, jclass, jobject) {
  return reinterpret_cast<jobjectArray>(&arrayStandIn);
}
jstring JNICALL newString(JNIEnv*, const jchar*, jsize) {
  return reinterpret_cast<jstring>(&stringStandIn);
}
void JNICALL setObjectArrayElement(JNIEnv*, jobjectArray, jsize, jobject) {}

using Export = jobjectArray(JNICALL*)(JNIEnv*, jclass);

struct Scenario {
  const char* name;
  std::vector<std::string> playerArguments;  // empty: no player
};

std::string repeated(const std::string& pattern, std::size_t count) {
  std::string text;
  for (std::size_t i = 0; i < count; ++i) text += pattern[i % pattern.size()];
  return text;
}

constexpr long Calls = 1000;
jobjectArray volatile results;  // keeps each call's result observable

long countAllocations(Export currentTrack, JNIEnv* env) {
  allocations.store(0);
  counting.store(true);
  for (long i = 0; i < Calls; ++i) results = currentTrack(env, nullptr);
  counting.store(false);
  return allocations.load();
}

}  // namespace

int main(int argc, char** argv) {
  const std::string library = melvarin::testing::programDirectory() + "\\" + MELVARIN_LIBRARY_FILE;
  HMODULE module = LoadLibraryA(library.c_str());
  if (module == nullptr) {
    std::fprintf(stderr, "allocations: cannot load %s (%lu)\n", library.c_str(), GetLastError());
    return 1;
  }
  const auto currentTrack = reinterpret_cast<Export>(
      reinterpret_cast<void (*)()>(GetProcAddress(module, "Java_melvarin_AIMP_currentTrack")));
  if (currentTrack == nullptr) {
    std::fprintf(stderr, "allocations: no export in %s\n", library.c_str());
    return 1;
  }
  ULONG_PTR* callocSlot = nullptr;
  const int wrapped = wrapAllocators(module, callocSlot);
  if (wrapped < 0) return 1;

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
      return 1;
    }
  }

  JNINativeInterface_ functions;
  std::memset(&functions, 0, sizeof functions);
  functions.FindClass = findClass;
  functions.NewObjectArray = newObjectArray;
  functions.NewString = newString;
  functions.SetObjectArrayElement = setObjectArrayElement;
  JNIEnv env{};
  env.functions = &functions;

  const std::vector<Scenario> scenarios = {
      {"no-player", {}},
      {"too-small", {"--too-small", "--until-stdin-closes"}},
      {"typical",
       {"--album", "Best of 2019", "--artist", "Band", "--title", "Song of the Night", "--file",
        "C:\\Music\\Band\\07 - Song of the Night.mp3", "--until-stdin-closes"}},
      {"worst",
       {"--album", repeated("Album ", 255), "--artist", repeated("Artist ", 255), "--date",
        repeated("2019", 15), "--file", repeated("C:\\Music\\", 190), "--genre",
        repeated("Rock", 10), "--title", repeated("Title ", 255), "--until-stdin-closes"}},
      {"churn", {"--churn", "--until-stdin-closes"}},
  };
  const bool perScenario = argc > 1 && std::strcmp(argv[1], "--per-scenario") == 0;
  if (perScenario) std::printf("allocator imports wrapped: %d\n", wrapped);
  long total = 0;
  long calls = 0;
  try {
    for (const Scenario& scenario : scenarios) {
      long counted = 0;
      if (scenario.playerArguments.empty()) {
        counted = countAllocations(currentTrack, &env);
      } else {
        melvarin::testing::PlayerProcess player(scenario.playerArguments);
        counted = countAllocations(currentTrack, &env);
        player.stop();
      }
      if (perScenario) {
        std::printf("allocations %s: %ld in %ld calls\n", scenario.name, counted, Calls);
      }
      total += counted;
      calls += Calls;
    }
  } catch (const std::exception& error) {
    std::fprintf(stderr, "allocations: %s\n", error.what());
    return 1;
  }
  std::printf("allocations-per-call %ld/%ld\n", total, calls);
  return 0;
}
