// The stand-in player and its block writer, which every test of the real kernel path relies on.
#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "block_writer.h"
#include "player_process.h"
#include "remote_info.h"

namespace melvarin {
namespace {

using testing::PlayerProcess;
using testing::runPlayer;

struct Utf8Case {
  const char* name;
  std::string utf8;
  std::optional<std::u16string> units;
};

void PrintTo(const Utf8Case& row, std::ostream* os) { *os << row.name; }

class Utf16FromUtf8 : public ::testing::TestWithParam<Utf8Case> {};

TEST_P(Utf16FromUtf8, DecodesWellFormedTextAndRefusesTheRest) {
  EXPECT_EQ(tools::utf16FromUtf8(GetParam().utf8), GetParam().units);
}

const Utf8Case Utf8Cases[] = {
    {"Ascii", "Band", u"Band"},
    {"Accented", "Caf\xC3\xA9", u"Caf\u00e9"},
    {"Cjk", "\xE6\x9D\xB1\xE4\xBA\xAC", u"\u6771\u4eac"},
    {"OutsideTheBmpBecomesAPair", "\xF0\x9F\x8E\xB5", u"\U0001F3B5"},
    {"LoneContinuationByte", "a\x80", std::nullopt},
    {"TruncatedSequence", "\xE6\x9D", std::nullopt},
    {"OverlongEncoding", "\xC0\xAF", std::nullopt},
    {"EncodedSurrogate", "\xED\xA0\x80", std::nullopt},
    {"BeyondU10FFFF", "\xF4\x90\x80\x80", std::nullopt},
};

INSTANTIATE_TEST_SUITE_P(Texts, Utf16FromUtf8, ::testing::ValuesIn(Utf8Cases),
                         [](const auto& test) { return std::string(test.param.name); });

TEST(Utf8FromUtf16, RoundTripsPairsAndReplacesLoneSurrogates) {
  EXPECT_EQ(tools::utf8FromUtf16(u"Caf\u00e9 \U0001F3B5"), "Caf\xC3\xA9 \xF0\x9F\x8E\xB5");
  EXPECT_EQ(tools::utf8FromUtf16(std::u16string(1, u'\xD83C') + u"x"), "\xEF\xBF\xBDx");
}

TEST(StandInPlayer, RefusesBadOptionsWithUsage) {
  const std::vector<std::vector<std::string>> bad = {{"--bogus"},
                                                     {"--title"},
                                                     {"--lengths", "1,2,3"},
                                                     {"--lengths", "1,2,3,4,5,-6"},
                                                     {"--size", "100"},
                                                     {"--seconds", "soon"},
                                                     {"--too-small", "--churn"}};
  for (const auto& arguments : bad) {
    const auto run = runPlayer(arguments);
    EXPECT_EQ(run.status, 2) << arguments.front() << ": " << run.output;
    EXPECT_NE(run.output.find("usage:"), std::string::npos) << arguments.front();
  }
  EXPECT_EQ(openRemoteInfo().state(), RemoteInfoState::Absent);
}

TEST(StandInPlayer, SecondPlayerIsRefusedAndLeavesTheFirstsBlock) {
  PlayerProcess first({"--title", "First"});
  const auto second = runPlayer({"--title", "Second", "--seconds", "0"});
  EXPECT_EQ(second.status, 3) << second.output;
  EXPECT_NE(second.output.find("already published"), std::string::npos) << second.output;

  const RemoteInfoView view = openRemoteInfo();
  ASSERT_EQ(view.state(), RemoteInfoState::Mapped);
  const TrackString& title = readTrackStrings(view.block()).title;
  EXPECT_EQ(std::u16string(title.units, title.units + title.length), u"First");
}

TEST(StandInPlayer, EndsByItselfWhenItsTimeIsUpAndRemovesItsBlock) {
  const auto run = runPlayer({"--title", "Brief", "--seconds", "0.2"});
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_NE(run.output.find("ready"), std::string::npos);
  EXPECT_EQ(openRemoteInfo().state(), RemoteInfoState::Absent);
}

TEST(StandInPlayer, WritesTheLengthsItIsGiven) {
  PlayerProcess player({"--album", "Best", "--title", "Song", "--lengths", "2,0,0,0,0,4294967295"});
  const RemoteInfoView view = openRemoteInfo();
  ASSERT_EQ(view.state(), RemoteInfoState::Mapped);
  const TrackStrings strings = readTrackStrings(view.block());
  EXPECT_EQ(std::u16string(strings.album.units, strings.album.units + strings.album.length), u"Be");
  // The title starts just past the two album units: "stSong" and then zeros, up to 255 units.
  ASSERT_EQ(strings.title.length, 255u);
  EXPECT_EQ(std::u16string(strings.title.units, strings.title.units + 6), u"stSong");
}

}  // namespace
}  // namespace melvarin
