// The floor of opening and releasing the player's block: the bare kernel calls, nothing else.
#ifndef MELVARIN_BENCH_KERNEL_FLOOR_H
#define MELVARIN_BENCH_KERNEL_FLOOR_H

#include <cstdint>

namespace melvarin::bench {

// Opens the block by name, maps its first 2048 bytes read-only, unmaps the view and closes the
// handle, with no owner types and no state. True when the view was mapped. Under Windows these
// are the library's own calls, so the page check (VirtualQuery of the view) is made too.
bool openMapUnmapClose() noexcept;

// The calls that the POSIX stand-in itself makes for one call, bare: open, fstat and the check of
// owner and type, one pread of 2048 bytes into a buffer on the stack, close. False where the
// platform has no such path.
bool openReadClose() noexcept;

// The library's own calls without its check of the block (the page check under Windows, fstat
// on POSIX), to show what that check adds. True when the view was mapped or read.
bool openReleaseUnchecked() noexcept;

// The pieces of those floors, to show what costs what.
using BlockHandle = std::intptr_t;
inline constexpr BlockHandle NoBlockHandle = -1;
BlockHandle openBlock() noexcept;  // NoBlockHandle when there is none
void closeBlock(BlockHandle handle) noexcept;
// Maps 2048 bytes, reads one byte of them when `touch`, and unmaps. True when mapped.
bool mapAndUnmap(BlockHandle handle, bool touch) noexcept;
// Reads the first 2048 bytes into `buffer` without mapping anything. True when all were read.
bool readInto(BlockHandle handle, unsigned char* buffer) noexcept;
// The library's check alone, on a block held open with a view mapped by mapView (and released by
// unmapView): VirtualQuery of the view under Windows, fstat of the descriptor on POSIX.
const void* mapView(BlockHandle handle) noexcept;
void unmapView(const void* view) noexcept;
bool checkBlock(BlockHandle handle, const void* view) noexcept;

}  // namespace melvarin::bench

#endif  // MELVARIN_BENCH_KERNEL_FLOOR_H
