/*
 * Serialises six strings and their lengths into a fixed binary layout, and converts between UTF-8
 * and UTF-16. writeBlock clears the buffer, marks the header bytes, writes the lengths through
 * writeLength, then the text; each write is checked against the size, so a short buffer gets a
 * truncated record.
 */
#include "block_writer.h"

#include <cstring>

namespace melvarin::tools {
namespace {

constexpr std::size_t FirstLengthOffset = 40;
constexpr std::size_t StringAreaOffset = 88;

}  // namespace

// Counts UTF-16 units, not bytes or characters: a surrogate pair counts as two.
BlockLengths lengthsOf(const BlockStrings& s) {
  const auto n = [](const Units& u) { return static_cast<std::uint32_t>(u.size()); };
  return {n(s.album), n(s.artist), n(s.date), n(s.fileName), n(s.genre), n(s.title)};
}

void writeLength(unsigned char* block, std::size_t offset, std::uint32_t value) {
  // Lowest byte first whatever the host's byte order: 300 (0x12C) is stored as 2C 01 00 00.
  for (std::size_t i = 0; i < 4; ++i)
    block[offset + i] = static_cast<unsigned char>(value >> (8 * i));
}

void writeBlock(unsigned char* block, std::size_t size, const BlockStrings& strings,
                const std::optional<BlockLengths>& lengths) {
  std::memset(block, 0, size);
  // Header bytes that a reader must not depend on: 0..39 and 64..87.
  for (std::size_t i = 0; i < FirstLengthOffset && i < size; ++i) block[i] = 0xA5;
  for (std::size_t i = 64; i < StringAreaOffset && i < size; ++i) block[i] = 0x5A;

  // Given lengths replace only the fields, not the text, so the two can be made to disagree.
  const BlockLengths fields = lengths.value_or(lengthsOf(strings));
  for (std::size_t i = 0; i < fields.size(); ++i) {
    // The six fields start at 40, 44 and so on to 60, ending just before byte 64.
    if (FirstLengthOffset + 4 * i + 4 <= size)
      writeLength(block, FirstLengthOffset + 4 * i, fields[i]);
  }

  std::size_t at = StringAreaOffset;
  for (const Units* text : {&strings.album, &strings.artist, &strings.date, &strings.fileName,
                            &strings.genre, &strings.title}) {
    for (char16_t unit : *text) {
      // Only whole units are written; the first that does not fit ends the text, later strings
      // included.
      if (at + 2 > size) return;
      block[at++] = static_cast<unsigned char>(unit & 0xFF);
      block[at++] = static_cast<unsigned char>(unit >> 8);
    }
  }
}

std::optional<Units> utf16FromUtf8(std::string_view text) {
  Units out;
  for (std::size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t extra = 0;
    char32_t code = 0;
    if (lead < 0x80) {
      code = lead;
    } else if ((lead & 0xE0) == 0xC0) {
      extra = 1, code = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
      extra = 2, code = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
      extra = 3, code = lead & 0x07;
    } else {
      return std::nullopt;
    }
    // The sequence is cut off by the end of the text. This check keeps the reads below in range.
    if (i + extra >= text.size() && extra > 0) return std::nullopt;
    for (std::size_t k = 1; k <= extra; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return std::nullopt;
      code = (code << 6) | (next & 0x3F);
    }
    static constexpr char32_t Smallest[] = {0, 0x80, 0x800, 0x10000};
    // Rejects overlong forms, values past Unicode's end and encoded surrogates. C0 80 decodes to
    // 0, below the 0x80 that two bytes must reach.
    if (code < Smallest[extra] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
      return std::nullopt;
    }
    if (code >= 0x10000) {
      // Splits into a surrogate pair: U+1F600 leaves 0xF600, whose top bits give D83D and low ten
      // bits DE00.
      code -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (code >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (code & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(code));
    }
    i += extra + 1;
  }
  return out;
}

std::string utf8FromUtf16(const Units& units) {
  std::string out;
  for (std::size_t i = 0; i < units.size(); ++i) {
    char32_t code = units[i];
    if (code >= 0xD800 && code <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 &&
        units[i + 1] <= 0xDFFF) {
      // Joins a pair and steps past its second unit: D83D DE00 gives 0x1F600, written below as F0
      // 9F 98 80.
      code = 0x10000 + ((code - 0xD800) << 10) + (units[++i] - 0xDC00);
    } else if (code >= 0xD800 && code <= 0xDFFF) {
      code = 0xFFFD;
    }
    if (code < 0x80) {
      out += static_cast<char>(code);
    } else if (code < 0x800) {
      out += static_cast<char>(0xC0 | (code >> 6));
      out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
      out += static_cast<char>(0xE0 | (code >> 12));
      out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (code >> 18));
      out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (code & 0x3F));
    }
  }
  return out;
}

}  // namespace melvarin::tools
