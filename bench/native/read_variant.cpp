// The library's reader, compiled a second time under another namespace with
// -mstringop-strategy=libcall (set by bench/CMakeLists.txt), so that both builds of it can be
// measured side by side in one program.
#include <new>

#define melvarin melvarin_libcall_variant
#include "track_strings.cpp"
#undef melvarin

#include "read_variant.h"

namespace melvarin::bench {

void readTrackStringsWithLibraryCopies(const unsigned char* block, void* out) noexcept {
  ::new (out) melvarin_libcall_variant::TrackStrings(
      melvarin_libcall_variant::readTrackStrings(melvarin_libcall_variant::RemoteInfoBlock{block}));
}

}  // namespace melvarin::bench
