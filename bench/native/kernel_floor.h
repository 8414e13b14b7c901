// The floor of opening and releasing the player's block: the bare kernel calls, nothing else.
#ifndef MELVARIN_BENCH_KERNEL_FLOOR_H
#define MELVARIN_BENCH_KERNEL_FLOOR_H

namespace melvarin::bench {

// Opens the block by name, maps its first 2048 bytes read-only, unmaps the view and closes the
// handle, with no owner types and no state. True when the view was mapped.
bool openMapUnmapClose() noexcept;

}  // namespace melvarin::bench

#endif  // MELVARIN_BENCH_KERNEL_FLOOR_H
