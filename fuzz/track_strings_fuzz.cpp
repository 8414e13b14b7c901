// Fuzz target of the block reader: readTrackStrings over arbitrary 2048-byte blocks. Every input
// is copied into a heap buffer of exactly 2048 bytes (shorter inputs padded with zeros, longer
// ones cut), so AddressSanitizer reports any read past the block; the result lives on the heap
// too, so any write past its buffers is reported as well. Each string is then checked against
// the bytes of the block it was taken from.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "string_checks.h"
#include "track_strings.h"

namespace {

using melvarin::RemoteInfoBlock;
using melvarin::RemoteInfoBlockSize;
using melvarin::TrackString;
using melvarin::TrackStrings;

using melvarin::checks::fail;
using melvarin::checks::MaxUnits;

std::uint32_t lengthField(const unsigned char* block, std::size_t offset) {
  return static_cast<std::uint32_t>(block[offset]) |
         static_cast<std::uint32_t>(block[offset + 1]) << 8 |
         static_cast<std::uint32_t>(block[offset + 2]) << 16 |
         static_cast<std::uint32_t>(block[offset + 3]) << 24;
}

std::uint16_t unitAt(const unsigned char* block, std::uint64_t byte) {
  return static_cast<std::uint16_t>(block[byte] | block[byte + 1] << 8);
}

// `text` was taken from byte `start` of `block`, which declares it `declared` units long: it
// holds at most 255 units, ends with a zero unit, and each of its units is the block's unit at
// the place it came from. It is as long as the view and the cut at 255 allow, one unit shorter
// only when a cut would otherwise end it with the first half of a surrogate pair.
void checkString(const char* name, const unsigned char* block, std::uint64_t start,
                 std::uint32_t declared, const TrackString& text) {
  const std::uint64_t inView = start < RemoteInfoBlockSize ? (RemoteInfoBlockSize - start) / 2 : 0;
  std::uint64_t room = declared;
  if (room > MaxUnits) room = MaxUnits;
  if (room > inView) room = inView;
  const bool cut = room < declared;

  melvarin::checks::checkWellFormed(name, text);
  for (std::size_t i = 0; i < text.length; ++i) {
    const std::uint16_t expected = unitAt(block, start + 2 * i);
    if (text.units[i] != expected) fail(name, "unit differs from the block's", i, expected);
  }
  if (text.length == room) {
    // Nothing was dropped: then the cut must not have ended it within a pair.
    if (cut && text.length > 0 && text.units[text.length - 1] >= 0xD800 &&
        text.units[text.length - 1] <= 0xDBFF)
      fail(name, "a cut left the first half of a surrogate pair last", text.length, room);
    return;
  }
  if (!cut || text.length + 1 != room) fail(name, "wrong length", text.length, room);
  const std::uint16_t dropped = unitAt(block, start + 2 * text.length);
  if (dropped < 0xD800 || dropped > 0xDBFF)
    fail(name, "dropped a unit that is no high surrogate", text.length, dropped);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::unique_ptr<unsigned char[]> block(new unsigned char[RemoteInfoBlockSize]);
  const std::size_t used = size < RemoteInfoBlockSize ? size : RemoteInfoBlockSize;
  if (used > 0) std::memcpy(block.get(), data, used);
  std::memset(block.get() + used, 0, RemoteInfoBlockSize - used);

  const std::unique_ptr<TrackStrings> strings(
      new TrackStrings(melvarin::readTrackStrings(RemoteInfoBlock{block.get()})));

  // Where each string starts, in 64 bits: the album at byte 88, the artist after it, the title
  // after the artist, date, file name and genre.
  const std::uint32_t album = lengthField(block.get(), 40);
  const std::uint32_t artist = lengthField(block.get(), 44);
  const std::uint64_t skipped = std::uint64_t{lengthField(block.get(), 48)} +
                                lengthField(block.get(), 52) + lengthField(block.get(), 56);
  const std::uint32_t title = lengthField(block.get(), 60);
  const std::uint64_t albumStart = 88;
  const std::uint64_t artistStart = albumStart + 2 * std::uint64_t{album};
  const std::uint64_t titleStart = artistStart + 2 * (std::uint64_t{artist} + skipped);

  checkString("album", block.get(), albumStart, album, strings->album);
  checkString("artist", block.get(), artistStart, artist, strings->artist);
  checkString("title", block.get(), titleStart, title, strings->title);
  return 0;
}
