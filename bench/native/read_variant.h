// readTrackStrings built from the same source with the compiler told to copy through the C
// library's memcpy instead of inline `rep movs`: what the copy would cost without that choice.
#ifndef MELVARIN_BENCH_READ_VARIANT_H
#define MELVARIN_BENCH_READ_VARIANT_H

namespace melvarin::bench {

// Constructs the result in `out`, which must be storage for a melvarin::TrackStrings.
void readTrackStringsWithLibraryCopies(const unsigned char* block, void* out) noexcept;

}  // namespace melvarin::bench

#endif  // MELVARIN_BENCH_READ_VARIANT_H
