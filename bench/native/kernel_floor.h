// The floor of opening and releasing the player's block: the bare kernel calls, nothing else.
#ifndef MELVARIN_BENCH_KERNEL_FLOOR_H
#define MELVARIN_BENCH_KERNEL_FLOOR_H

#include <cstdint>

namespace melvarin::bench {

// Opens the block by name, maps its first 2048 bytes read-only, unmaps the view and closes the
// handle, with no owner types and no state. True when the view was mapped.
bool openMapUnmapClose() noexcept;

// The calls that the POSIX stand-in itself makes for one call, bare: open, one pread of 2048
// bytes into a buffer on the stack, close. False where the platform has no such path.
bool openReadClose() noexcept;

// The pieces of those floors, to show what costs what.
using BlockHandle = std::intptr_t;
inline constexpr BlockHandle NoBlockHandle = -1;
BlockHandle openBlock() noexcept;  // NoBlockHandle when there is none
void closeBlock(BlockHandle handle) noexcept;
// Maps 2048 bytes, reads one byte of them when `touch`, and unmaps. True when mapped.
bool mapAndUnmap(BlockHandle handle, bool touch) noexcept;
// Reads the first 2048 bytes into `buffer` without mapping anything. True when all were read.
bool readInto(BlockHandle handle, unsigned char* buffer) noexcept;

}  // namespace melvarin::bench

#endif  // MELVARIN_BENCH_KERNEL_FLOOR_H
