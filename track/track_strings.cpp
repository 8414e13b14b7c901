#include "track_strings.h"

#include <cstring>

namespace melvarin {
namespace {

// Where the block keeps its six string lengths, and where the strings begin.
constexpr std::size_t AlbumLengthOffset = 40;
constexpr std::size_t ArtistLengthOffset = 44;
constexpr std::size_t DateLengthOffset = 48;
constexpr std::size_t FileNameLengthOffset = 52;
constexpr std::size_t GenreLengthOffset = 56;
constexpr std::size_t TitleLengthOffset = 60;
constexpr std::uint64_t StringAreaOffset = 88;

constexpr std::uint64_t MaxUnits = TrackStringCapacity - 1;

#if defined(_WIN32) || (defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__)
constexpr bool HostIsLittleEndian = true;
#else
constexpr bool HostIsLittleEndian = false;
#endif

// A length field read as one word. The block is bytes, so the word may alias them.
#if defined(__GNUC__)
typedef std::uint32_t LengthWord __attribute__((may_alias));
#else
typedef std::uint32_t LengthWord;
#endif

// Loads a little-endian u32 of the block exactly once: the volatile access keeps the compiler
// from fetching the field again later, when the player may have changed it. A mapped view is
// page-aligned, so there each field is one aligned word; a buffer elsewhere may not be aligned,
// and is then read byte by byte.
std::uint32_t loadLength(RemoteInfoBlock block, std::size_t offset) noexcept {
  const unsigned char* field = block.bytes + offset;
  if constexpr (HostIsLittleEndian) {
    if (reinterpret_cast<std::uintptr_t>(field) % alignof(LengthWord) == 0) {
      return *reinterpret_cast<const volatile LengthWord*>(field);
    }
  }
  const volatile unsigned char* bytes = field;
  const std::uint32_t b0 = bytes[0];
  const std::uint32_t b1 = bytes[1];
  const std::uint32_t b2 = bytes[2];
  const std::uint32_t b3 = bytes[3];
  return b0 | (b1 << 8) | (b2 << 16) | (b3 << 24);
}

bool isHighSurrogate(std::uint16_t unit) noexcept { return unit >= 0xD800 && unit <= 0xDBFF; }

// Copies the string of `declaredLength` units that starts `start` bytes into the block. All
// bounds are computed in 64 bits from values already loaded, so no length can wrap a sum and
// nothing is fetched twice.
void copyString(RemoteInfoBlock block, std::uint64_t start, std::uint32_t declaredLength,
                TrackString& out) noexcept {
  const std::uint64_t unitsInView =
      start < RemoteInfoBlockSize ? (RemoteInfoBlockSize - start) / 2 : 0;
  std::uint64_t count = declaredLength;
  const bool cut = count > MaxUnits || count > unitsInView;
  if (count > MaxUnits) count = MaxUnits;
  if (count > unitsInView) count = unitsInView;

  const auto n = static_cast<std::size_t>(count);
  if (n > 0) {
    const unsigned char* source = block.bytes + static_cast<std::size_t>(start);
    if constexpr (HostIsLittleEndian) {
      std::memcpy(out.units, source, n * 2);
    } else {
      for (std::size_t i = 0; i < n; ++i) {
        out.units[i] = static_cast<std::uint16_t>(source[2 * i] | (source[2 * i + 1] << 8));
      }
    }
  }
  // The surrogate check reads our own copy, never the block again.
  std::size_t length = n;
  if (cut && length > 0 && isHighSurrogate(out.units[length - 1])) --length;
  out.units[length] = 0;
  out.length = length;
}

}  // namespace

TrackStrings readTrackStrings(RemoteInfoBlock block) noexcept {
  TrackStrings strings;  // buffers are filled up to each zero unit, nothing more

  const std::uint32_t albumLength = loadLength(block, AlbumLengthOffset);
  copyString(block, StringAreaOffset, albumLength, strings.album);

  const std::uint32_t artistLength = loadLength(block, ArtistLengthOffset);
  const std::uint64_t artistStart = StringAreaOffset + 2 * std::uint64_t{albumLength};
  copyString(block, artistStart, artistLength, strings.artist);

  const std::uint64_t skipped = std::uint64_t{loadLength(block, DateLengthOffset)} +
                                loadLength(block, FileNameLengthOffset) +
                                loadLength(block, GenreLengthOffset);
  const std::uint32_t titleLength = loadLength(block, TitleLengthOffset);
  const std::uint64_t titleStart = artistStart + 2 * (std::uint64_t{artistLength} + skipped);
  copyString(block, titleStart, titleLength, strings.title);

  return strings;
}

}  // namespace melvarin
