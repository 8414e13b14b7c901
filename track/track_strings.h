// The player's remote-information block and the three strings read out of it.
#ifndef MELVARIN_TRACK_TRACK_STRINGS_H
#define MELVARIN_TRACK_TRACK_STRINGS_H

#include <cstddef>
#include <cstdint>

namespace melvarin {

// How many bytes of the player's block are mapped and read.
inline constexpr std::size_t RemoteInfoBlockSize = 2048;

// Room for one string: up to 255 UTF-16 units and a zero unit after them.
inline constexpr std::size_t TrackStringCapacity = 256;

// A read-only view of the first RemoteInfoBlockSize bytes of the player's block.
// The bytes may belong to another process, which may rewrite them at any moment.
struct RemoteInfoBlock {
  const unsigned char* bytes;
};

// One string copied out of the block: `length` UTF-16 units, then a zero unit.
struct TrackString {
  std::uint16_t units[TrackStringCapacity];
  std::size_t length;
};

struct TrackStrings {
  TrackString album;
  TrackString artist;
  TrackString title;
};

// Copies the album, artist and title out of `block`. Whatever the block holds, nothing outside
// its RemoteInfoBlockSize bytes is read and nothing outside the result is written:
// - a length of 256 units or more is cut to 255 units;
// - a string that runs past the end of the block keeps only the units inside it;
// - a cut never leaves the first half of a surrogate pair as the last unit.
TrackStrings readTrackStrings(RemoteInfoBlock block) noexcept;

}  // namespace melvarin

#endif  // MELVARIN_TRACK_TRACK_STRINGS_H
