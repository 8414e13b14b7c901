#include "fake_kernel.h"

#include "shared_block_platform.h"

#ifdef _WIN32
#include <windows.h>

#include "page_check.h"
#endif

namespace melvarin::detail {

using melvarin::testing::FakeKernel;

namespace {

constexpr MappingHandle FakeHandle = 0x5EC7;

bool unreadable(FakeKernel::Block block) {
  return block == FakeKernel::Block::NoAccessPage || block == FakeKernel::Block::GuardPage ||
         block == FakeKernel::Block::ReservedPage || block == FakeKernel::Block::NoAccessSecondPage;
}

#ifdef _WIN32
// Two pages of this process, laid out as `block` says; the view that the fake hands out.
unsigned char* pagesBase = nullptr;

const unsigned char* makeUnreadableView(FakeKernel::Block block) {
  SYSTEM_INFO system{};
  GetSystemInfo(&system);
  const SIZE_T page = system.dwPageSize;
  auto* base =
      static_cast<unsigned char*>(VirtualAlloc(nullptr, 2 * page, MEM_RESERVE, PAGE_NOACCESS));
  if (base == nullptr) return nullptr;
  DWORD old = 0;
  bool made = true;
  switch (block) {
    case FakeKernel::Block::NoAccessPage:
      made = VirtualAlloc(base, page, MEM_COMMIT, PAGE_NOACCESS) != nullptr;
      break;
    case FakeKernel::Block::GuardPage:
      made = VirtualAlloc(base, page, MEM_COMMIT, PAGE_READONLY | PAGE_GUARD) != nullptr;
      break;
    case FakeKernel::Block::NoAccessSecondPage:
      made = VirtualAlloc(base, 2 * page, MEM_COMMIT, PAGE_READWRITE) != nullptr &&
             VirtualProtect(base + page, page, PAGE_NOACCESS, &old);
      break;
    default:  // ReservedPage: nothing committed
      break;
  }
  if (!made) {
    VirtualFree(base, 0, MEM_RELEASE);
    return nullptr;
  }
  pagesBase = base;
  // The view's 2048 bytes straddle the two pages where the second is the one that matters.
  return block == FakeKernel::Block::NoAccessSecondPage ? base + page - RemoteInfoBlockSize / 2
                                                        : base;
}
#endif

}  // namespace

MappingHandle openMapping() noexcept {
  FakeKernel::calls.emplace_back("open");
  if (FakeKernel::block == FakeKernel::Block::Missing) return NoMappingHandle;
  ++FakeKernel::openHandles;
  return FakeHandle;
}

const unsigned char* mapView(MappingHandle handle, ViewBuffer&) noexcept {
  FakeKernel::calls.emplace_back("map");
  if (handle != FakeHandle || FakeKernel::openHandles <= 0) FakeKernel::misuse = true;
  if (FakeKernel::block == FakeKernel::Block::Unmappable) return nullptr;
  const unsigned char* view = FakeKernel::bytes;
#ifdef _WIN32
  if (unreadable(FakeKernel::block)) view = makeUnreadableView(FakeKernel::block);
  if (view == nullptr) return nullptr;
#endif
  ++FakeKernel::mappedViews;
  FakeKernel::view = view;
  return view;
}

// Under Windows, what the library's own check finds in the pages; elsewhere, what it would find.
bool viewReadable(const unsigned char* view) noexcept {
  FakeKernel::calls.emplace_back("check");
  if (view != FakeKernel::view || FakeKernel::mappedViews <= 0) FakeKernel::misuse = true;
#ifdef _WIN32
  return pagesReadable(view, RemoteInfoBlockSize);
#else
  return !unreadable(FakeKernel::block);
#endif
}

const unsigned char* viewBytes(const unsigned char* view, const ViewBuffer&) noexcept {
  return view;
}

void unmapView(const unsigned char* view) noexcept {
  FakeKernel::calls.emplace_back("unmap");
  if (view != FakeKernel::view || FakeKernel::mappedViews <= 0) FakeKernel::misuse = true;
  --FakeKernel::mappedViews;
#ifdef _WIN32
  if (pagesBase != nullptr) VirtualFree(pagesBase, 0, MEM_RELEASE);
  pagesBase = nullptr;
#endif
}

void closeMapping(MappingHandle handle) noexcept {
  FakeKernel::calls.emplace_back("close");
  if (handle != FakeHandle || FakeKernel::openHandles <= 0) FakeKernel::misuse = true;
  --FakeKernel::openHandles;
}

}  // namespace melvarin::detail
