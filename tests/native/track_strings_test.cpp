// Reading album, artist and title out of blocks laid out as the player lays them out, and out
// of blocks that a broken or hostile player could leave.
#include "track_strings.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <optional>
#include <ostream>
#include <string>

#include "block_writer.h"

namespace melvarin {
namespace {

using tools::BlockLengths;
using tools::BlockStrings;
using tools::Units;

Units repeat(std::size_t count, char16_t unit) { return Units(count, unit); }

// `count` units that differ from each other, so that a copy from the wrong place shows.
Units sequence(std::size_t count, char16_t first) {
  Units units;
  for (std::size_t i = 0; i < count; ++i) units.push_back(static_cast<char16_t>(first + i));
  return units;
}

Units unitsOf(const TrackString& text) { return Units(text.units, text.units + text.length); }

struct Block {
  std::array<unsigned char, RemoteInfoBlockSize> bytes{};

  explicit Block(const BlockStrings& strings,
                 const std::optional<BlockLengths>& lengths = std::nullopt) {
    tools::writeBlock(bytes.data(), bytes.size(), strings, lengths);
  }
  TrackStrings read() const { return readTrackStrings(RemoteInfoBlock{bytes.data()}); }
};

struct Case {
  const char* name;
  BlockStrings strings;
  std::optional<BlockLengths> lengths;  // the length fields, where they differ from the strings
  Units album;
  Units artist;
  Units title;
};

void PrintTo(const Case& row, std::ostream* os) { *os << row.name; }

class ReadTrackStrings : public ::testing::TestWithParam<Case> {};

TEST_P(ReadTrackStrings, CopiesEachStringFromItsPlace) {
  const Case& row = GetParam();
  const TrackStrings strings = Block(row.strings, row.lengths).read();

  EXPECT_EQ(unitsOf(strings.album), row.album);
  EXPECT_EQ(unitsOf(strings.artist), row.artist);
  EXPECT_EQ(unitsOf(strings.title), row.title);
  for (const TrackString* text : {&strings.album, &strings.artist, &strings.title}) {
    ASSERT_LE(text->length, TrackStringCapacity - 1);
    EXPECT_EQ(text->units[text->length], 0) << "no zero unit after the string";
  }
}

constexpr std::uint32_t Huge = 0xFFFFFFFF;
const Units Text976 = sequence(976, u'\x4E00');  // fills the block from 88 up to byte 2040

const Case Cases[] = {
    {"AllLengthsZero", {}, std::nullopt, u"", u"", u""},
    {"BandSongBest",
     {u"Best", u"Band", u"", u"", u"", u"Song"},
     std::nullopt,
     u"Best",
     u"Band",
     u"Song"},
    {"AccentedCjkAndSurrogatePair",
     {u"Caf\u00e9", u"\u6771\u4eac", u"", u"", u"", u"\U0001F3B5 Song"},
     std::nullopt,
     u"Caf\u00e9",
     u"\u6771\u4eac",
     u"\U0001F3B5 Song"},
    {"AlbumOf255UnitsIsCopiedWhole",
     {sequence(255, u'a')},
     std::nullopt,
     sequence(255, u'a'),
     u"",
     u""},
    {"SkippedStringsMoveTheTitle",
     {u"Alb", u"Artis", u"2026", repeat(20, u'f'), u"Rock", u"Title"},
     std::nullopt,
     u"Alb",
     u"Artis",
     u"Title"},
    {"TitleLengthZeroAfterLongStrings",
     {repeat(200, u'a'), repeat(200, u'b'), repeat(100, u'd'), repeat(200, u'f'), repeat(200, u'g'),
      u"unseen"},
     BlockLengths{200, 200, 100, 200, 200, 0},
     repeat(200, u'a'),
     repeat(200, u'b'),
     u""},
    {"LengthOf256IsCutTo255",
     {sequence(256, u'a'), u"Band"},
     std::nullopt,
     sequence(255, u'a'),
     u"Band",
     u""},
    {"LongAlbumIsCutTo255ButMovesTheTitleByItsWholeLength",
     {sequence(900, u'\x0100'), u"", u"", u"", u"", u"x"},
     std::nullopt,
     sequence(255, u'\x0100'),
     u"",
     u"x"},
    {"LargestLengthKeepsWhatTheViewHolds",
     {sequence(980, u'\x3000'), u"Band", u"", u"", u"", u"Song"},
     BlockLengths{Huge, 4, 0, 0, 0, 4},
     sequence(255, u'\x3000'),
     u"",
     u""},
    {"AllLengthsLargest",
     {sequence(980, u'z')},
     BlockLengths{Huge, Huge, Huge, Huge, Huge, Huge},
     sequence(255, u'z'),
     u"",
     u""},
    {"ArtistAndAlbumWhoseSumWraps32Bits",  // 32-bit arithmetic would put the title at 88
     {u"Best", u"Band", u"", u"", u"", u"Song"},
     BlockLengths{0x80000000u, 0x80000000u, 0, 0, 0, 4},
     u"BestBandSong" + repeat(243, u'\0'),  // the album is cut to the first 255 units at 88
     u"",
     u""},
    {"SkippedLengthsWhoseSumWraps32Bits",
     {u"ab", u"cd", u"", u"", u"", u"Song"},
     BlockLengths{2, 2, Huge, 1, 0, 4},
     u"ab",
     u"cd",
     u""},
    {"SkippedLengthsWhoseDoubleWraps32Bits",
     {u"a", u"b", u"", u"", u"", u"Song"},
     BlockLengths{1, 1, 0x7FFFFFFE, 0, 0, 4},
     u"a",
     u"b",
     u""},
    {"TitleStraddlingByte2048KeepsTheUnitsInside",
     {Text976, u"", u"", u"", u"", u"WXYZwxyz"},
     BlockLengths{976, 0, 0, 0, 0, 8},
     Units(Text976.begin(), Text976.begin() + 255),
     u"",
     u"WXYZ"},
    {"TitleStartingAtByte2046HasOneUnit",
     {sequence(979, u'\x4E00'), u"", u"", u"", u"", u"Zz"},
     BlockLengths{979, 0, 0, 0, 0, 2},
     sequence(255, u'\x4E00'),
     u"",
     u"Z"},
    // Its one unit in the view is the first half of the pair: the cut leaves nothing of it.
    {"EmojiTitleStartingAtByte2046IsEmpty",
     {sequence(979, u'\x4E00'), u"", u"", u"", u"", u"\U0001F3B5"},
     BlockLengths{979, 0, 0, 0, 0, 2},
     sequence(255, u'\x4E00'),
     u"",
     u""},
    {"TitleStartingAtByte2048IsEmpty",
     {sequence(980, u'\x4E00'), u"", u"", u"", u"", u"Zz"},
     BlockLengths{980, 0, 0, 0, 0, 2},
     sequence(255, u'\x4E00'),
     u"",
     u""},
    {"CutBetweenTheHalvesOfASurrogatePairDropsTheFirstHalf",
     {repeat(254, u'a') + u"\U0001F3B5"},
     std::nullopt,
     repeat(254, u'a'),
     u"",
     u""},
    // The first and the last of the units that start a pair, and the first that ends one.
    {"CutAfterTheLowestHighSurrogateDropsIt",
     {repeat(254, u'a') + u"\U00010000"},
     std::nullopt,
     repeat(254, u'a'),
     u"",
     u""},
    {"CutAfterTheHighestHighSurrogateDropsIt",
     {repeat(254, u'a') + u"\U0010FFFF"},
     std::nullopt,
     repeat(254, u'a'),
     u"",
     u""},
    {"CutAfterALowSurrogateKeepsIt",
     {repeat(254, u'a') + Units(1, u'\xDC00') + u"b"},
     std::nullopt,
     repeat(254, u'a') + Units(1, u'\xDC00'),
     u"",
     u""},
    {"PairEndingAtUnit255SurvivesTheCut",
     {repeat(253, u'a') + u"\U0001F3B5" + u"b"},
     std::nullopt,
     repeat(253, u'a') + u"\U0001F3B5",
     u"",
     u""},
    {"HighSurrogateAsLastUnitIsKeptWhenNothingIsCut",
     {repeat(254, u'a') + Units(1, u'\xD83C')},
     std::nullopt,
     repeat(254, u'a') + Units(1, u'\xD83C'),
     u"",
     u""},
    {"ViewEndingBetweenTheHalvesOfAPairDropsTheFirstHalf",
     {Text976, u"", u"", u"", u"", u"abc\U0001F3B5"},
     BlockLengths{976, 0, 0, 0, 0, 5},
     Units(Text976.begin(), Text976.begin() + 255),
     u"",
     u"abc"},
};

INSTANTIATE_TEST_SUITE_P(Blocks, ReadTrackStrings, ::testing::ValuesIn(Cases),
                         [](const auto& test) { return std::string(test.param.name); });

// The bytes before the lengths, between the lengths and the strings, and after the title are
// not part of what is read.
TEST(ReadTrackStringsIgnores, HeaderAndTrailingBytes) {
  const BlockStrings strings{u"Alb", u"Artis", u"2026", repeat(20, u'f'), u"Rock", u"Title"};
  Block plain(strings);
  Block noisy(strings);
  const std::size_t titleEnd = 160 + 2 * 5;
  for (std::size_t i = 0; i < 40; ++i) noisy.bytes[i] = static_cast<unsigned char>(0xFF - i);
  for (std::size_t i = 64; i < 88; ++i) noisy.bytes[i] = static_cast<unsigned char>(i * 7);
  for (std::size_t i = titleEnd; i < RemoteInfoBlockSize; ++i) noisy.bytes[i] = 0xD8;

  const TrackStrings expected = plain.read();
  const TrackStrings actual = noisy.read();
  EXPECT_EQ(unitsOf(actual.album), unitsOf(expected.album));
  EXPECT_EQ(unitsOf(actual.artist), unitsOf(expected.artist));
  EXPECT_EQ(unitsOf(actual.title), u"Title");
}

// A block read at the very end of a buffer: nothing past the 2048 bytes may be touched. The
// bytes just past the block differ from those inside, so an over-read would change the result.
TEST(ReadTrackStringsStaysInside, TheView) {
  std::array<unsigned char, 2 * RemoteInfoBlockSize> buffer{};
  buffer.fill(0x41);
  unsigned char* block = buffer.data();
  tools::writeBlock(block, RemoteInfoBlockSize, {u"", u"", u"", u"", u"", u""},
                    BlockLengths{0, 0, 0, 0, 979, 200});
  for (std::size_t i = 88; i < RemoteInfoBlockSize; ++i) block[i] = 0x20;
  const TrackStrings strings = readTrackStrings(RemoteInfoBlock{block});
  EXPECT_EQ(unitsOf(strings.title), u"\x2020");
}

// A mapped view is aligned, a buffer elsewhere need not be: the lengths read the same from any
// address.
TEST(ReadTrackStringsAlignment, SameStringsFromAnyAddress) {
  const Block block({u"Best", u"Band", u"2026", u"x.mp3", u"Rock", u"Song"});
  std::array<unsigned char, RemoteInfoBlockSize + 8> buffer{};
  for (std::size_t shift = 0; shift < 8; ++shift) {
    SCOPED_TRACE(shift);
    std::copy(block.bytes.begin(), block.bytes.end(), buffer.begin() + static_cast<long>(shift));
    const TrackStrings strings = readTrackStrings(RemoteInfoBlock{buffer.data() + shift});
    EXPECT_EQ(unitsOf(strings.album), u"Best");
    EXPECT_EQ(unitsOf(strings.artist), u"Band");
    EXPECT_EQ(unitsOf(strings.title), u"Song");
  }
}

}  // namespace
}  // namespace melvarin
