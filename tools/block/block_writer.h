// Lays out a remote-information block the way the player does, for the stand-in player, the
// tests and the benchmarks.
#ifndef MELVARIN_TOOLS_BLOCK_WRITER_H
#define MELVARIN_TOOLS_BLOCK_WRITER_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace melvarin::tools {

using Units = std::u16string;

// The block's six strings, in the order in which the block holds them.
struct BlockStrings {
  Units album{};
  Units artist{};
  Units date{};
  Units fileName{};
  Units genre{};
  Units title{};
};

// Six length fields as the block holds them: album, artist, date, file name, genre, title.
using BlockLengths = std::array<std::uint32_t, 6>;

BlockLengths lengthsOf(const BlockStrings& strings);

// Fills `block` (`size` bytes) with a remote-information record: a header whose unread bytes
// hold a recognisable pattern, the six lengths (`lengths`, or the strings' own), then the
// strings back to back from byte 88, as far as they fit. Bytes after them are zero.
void writeBlock(unsigned char* block, std::size_t size, const BlockStrings& strings,
                const std::optional<BlockLengths>& lengths = std::nullopt);

// Writes one little-endian u32 length field.
void writeLength(unsigned char* block, std::size_t offset, std::uint32_t value);

// Decodes UTF-8 into UTF-16 units; nullopt for malformed input.
std::optional<Units> utf16FromUtf8(std::string_view text);

// Encodes UTF-16 units as UTF-8; a lone surrogate becomes U+FFFD.
std::string utf8FromUtf16(const Units& units);

}  // namespace melvarin::tools

#endif  // MELVARIN_TOOLS_BLOCK_WRITER_H
