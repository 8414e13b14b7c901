#include "fake_kernel.h"

#include "shared_block_platform.h"

namespace melvarin::detail {

using melvarin::testing::FakeKernel;

namespace {
constexpr MappingHandle FakeHandle = 0x5EC7;
}

MappingHandle openMapping() noexcept {
  FakeKernel::calls.emplace_back("open");
  if (FakeKernel::block == FakeKernel::Block::Missing) return NoMappingHandle;
  ++FakeKernel::openHandles;
  return FakeHandle;
}

const unsigned char* mapView(MappingHandle handle, ViewBuffer&) noexcept {
  FakeKernel::calls.emplace_back("map");
  if (handle != FakeHandle || FakeKernel::openHandles <= 0) FakeKernel::misuse = true;
  if (FakeKernel::block != FakeKernel::Block::Present) return nullptr;
  ++FakeKernel::mappedViews;
  return FakeKernel::bytes;
}

const unsigned char* viewBytes(const unsigned char* view, const ViewBuffer&) noexcept {
  return view;
}

void unmapView(const unsigned char* view) noexcept {
  FakeKernel::calls.emplace_back("unmap");
  if (view != FakeKernel::bytes || FakeKernel::mappedViews <= 0) FakeKernel::misuse = true;
  --FakeKernel::mappedViews;
}

void closeMapping(MappingHandle handle) noexcept {
  FakeKernel::calls.emplace_back("close");
  if (handle != FakeHandle || FakeKernel::openHandles <= 0) FakeKernel::misuse = true;
  --FakeKernel::openHandles;
}

}  // namespace melvarin::detail
