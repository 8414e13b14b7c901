package melvarin;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNotNull;
import static org.junit.jupiter.api.Assertions.assertNull;

import java.util.stream.Stream;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.condition.EnabledOnOs;
import org.junit.jupiter.api.condition.OS;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.Arguments;
import org.junit.jupiter.params.provider.MethodSource;

/** The native method AIMP.currentTrack() on this VM, against the stand-in player. */
class NativeBindingTest {
  @Test
  void noPlayerGivesNull() {
    assertNull(AIMP.currentTrack());
  }

  @Test
  void blockTooSmallToMapGivesThreeNulls() throws Exception {
    try (StandInPlayer player = StandInPlayer.start("--too-small")) {
      assertArrayEquals(new String[3], AIMP.currentTrack());
    }
  }

  @Test
  void trackComesBackAsArtistTitleAlbum() throws Exception {
    try (StandInPlayer player =
             StandInPlayer.start("--album", "Best", "--artist", "Band", "--title", "Song")) {
      assertArrayEquals(new String[] {"Band", "Song", "Best"}, AIMP.currentTrack());
    }
  }

  /**
   * A section whose pages are reserved and none committed maps, but a read of it would fault:
   * three nulls, every time, and the section goes with the player. With its first page
   * committed, the track there is read as usual.
   */
  @Test
  @EnabledOnOs(value = OS.WINDOWS, disabledReason = "reserved sections exist only on Windows")
  void aReservedSectionGivesThreeNullsAndACommittedFirstPageTheTrack() throws Exception {
    try (StandInPlayer player = StandInPlayer.start("--reserved")) {
      for (int i = 0; i < 100; i++) {
        assertArrayEquals(new String[3], AIMP.currentTrack());
      }
      assertEquals(Reading.Outcome.UNREADABLE, AIMP.read().outcome());
    }
    assertNull(AIMP.currentTrack(), "the section went with the player: no handle of ours held it");
    try (StandInPlayer player = StandInPlayer.start(
             "--reserved-first-page", "--album", "Best", "--artist", "Band", "--title", "Song")) {
      assertArrayEquals(new String[] {"Band", "Song", "Best"}, AIMP.currentTrack());
    }
  }

  static String repeat(int count, char unit) {
    return String.valueOf(unit).repeat(count);
  }

  static Stream<Arguments> hostileLengths() {
    String z980 = repeat(980, 'z');
    return Stream.of(
        // name, the player's options, then artist, title, album as the call gives them
        Arguments.of("a length of 256 is cut to 255",
            new String[] {"--album", repeat(256, 'a'), "--artist", "Band"}, "Band", "",
            repeat(255, 'a')),
        Arguments.of("the largest length keeps what the view holds",
            new String[] {"--album", repeat(980, '\u3000'), "--artist", "Band", "--title", "Song",
                "--lengths", "4294967295,4,0,0,0,4"},
            "", "", repeat(255, '\u3000')),
        Arguments.of("every length the largest",
            new String[] {"--album", z980, "--lengths",
                "4294967295,4294967295,4294967295,4294967295,4294967295,4294967295"},
            "", "", repeat(255, 'z')),
        Arguments.of("an artist and album whose sum wraps 32 bits",
            new String[] {"--album", "Best", "--artist", "Band", "--title", "Song", "--lengths",
                "2147483648,2147483648,0,0,0,4"},
            "", "", "BestBandSong" + repeat(243, '\0')),
        Arguments.of("the title's length zero after long strings",
            new String[] {"--album", repeat(200, 'a'), "--artist", repeat(200, 'b'), "--date",
                repeat(100, 'd'), "--file", repeat(200, 'f'), "--genre", repeat(200, 'g'),
                "--title", "unseen", "--lengths", "200,200,100,200,200,0"},
            repeat(200, 'b'), "", repeat(200, 'a')));
  }

  /** Length fields that lie: each string is what the 2048-byte view holds, at most 255 units. */
  @ParameterizedTest(name = "{0}")
  @MethodSource("hostileLengths")
  void hostileLengthsGiveWhatTheViewHolds(
      String name, String[] options, String artist, String title, String album) throws Exception {
    try (StandInPlayer player = StandInPlayer.start(options)) {
      String[] track = AIMP.currentTrack();
      assertNotNull(track);
      assertUnits(artist, track[0], "artist");
      assertUnits(title, track[1], "title");
      assertUnits(album, track[2], "album");
    }
  }

  @Test
  void allLengthsZeroGiveThreeEmptyStrings() throws Exception {
    try (StandInPlayer player = StandInPlayer.start("--album", "Best", "--artist", "Band",
             "--title", "Song", "--lengths", "0,0,0,0,0,0")) {
      assertArrayEquals(new String[] {"", "", ""}, AIMP.currentTrack());
    }
  }

  @Test
  void theBlockEndsWithThePlayer() throws Exception {
    StandInPlayer player = StandInPlayer.start("--artist", "Band", "--title", "Song");
    assertNotNull(AIMP.currentTrack());
    player.stop();
    assertNull(AIMP.currentTrack());
  }

  static Stream<Arguments> texts() {
    return Stream.of(
        Arguments.of("surrogate pair", "G clef \uD834\uDD1E", "\uD83C\uDFB5 notes", "x"),
        Arguments.of("accented", "Beyonc\u00E9", "Sigur R\u00F3s \u2013 Hopp\u00EDpolla",
            "\u00C0 bient\u00F4t, na\u00EFve"),
        Arguments.of("CJK", "\u5742\u672C\u9F8D\u4E00",
            "\u6226\u573A\u306E\u30E1\u30EA\u30FC"
                + "\u30AF\u30EA\u30B9\u30DE\u30B9",
            "\uC548\uB155"),
        Arguments.of("mixed, with the skipped strings", "\u00E9\uD834\uDD1E\u5742", "\uD834\uDD1E",
            "\u9F8D"));
  }

  @ParameterizedTest(name = "{0}")
  @MethodSource("texts")
  void unitsArriveExactly(String name, String artist, String title, String album) throws Exception {
    try (StandInPlayer player = StandInPlayer.start("--artist", artist, "--title", title, "--album",
             album, "--date", "2001", "--file", "C:\\M\u00FAsica\\\u66F2.flac", "--genre",
             "J-Pop \u97F3\u697D")) {
      String[] track = AIMP.currentTrack();
      assertNotNull(track);
      assertEquals(3, track.length);
      assertUnits(artist, track[0], "artist");
      assertUnits(title, track[1], "title");
      assertUnits(album, track[2], "album");
    }
  }

  /** Compares two strings UTF-16 unit by unit, so a failure names the first unit that differs. */
  static void assertUnits(String expected, String actual, String what) {
    assertNotNull(actual, what);
    char[] want = expected.toCharArray();
    char[] got = actual.toCharArray();
    for (int i = 0; i < Math.min(want.length, got.length); i++) {
      assertEquals(Integer.toHexString(want[i]), Integer.toHexString(got[i]), what + ", unit " + i);
    }
    assertEquals(want.length, got.length, what + ": number of units");
  }
}
