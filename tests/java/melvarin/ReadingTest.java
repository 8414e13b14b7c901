package melvarin;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertNotEquals;
import static org.junit.jupiter.api.Assertions.assertThrows;

import java.util.Optional;
import java.util.stream.Stream;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.Arguments;
import org.junit.jupiter.params.provider.MethodSource;

/** The typed reading: the three outcomes of the raw call told apart, and the track as a value. */
class ReadingTest {
  private static final Track BAND = Track.of("Band", "Song", "Best");

  static Stream<Arguments> rawResults() {
    return Stream.of(Arguments.of("null", null, Reading.NOT_RUNNING),
        Arguments.of("three nulls", new String[3], Reading.UNREADABLE),
        Arguments.of("a track", new String[] {"Band", "Song", "Best"}, Reading.playing(BAND)),
        Arguments.of("three empty strings", new String[] {"", "", ""},
            Reading.playing(Track.of("", "", ""))));
  }

  @ParameterizedTest(name = "{0}")
  @MethodSource("rawResults")
  void rawResultsBecomeReadings(String name, String[] raw, Reading expected) {
    Reading reading = Reading.of(raw);
    assertEquals(expected, reading);
    assertEquals(expected.outcome(), reading.outcome());
    assertEquals(reading.outcome() == Reading.Outcome.PLAYING, reading.track().isPresent());
  }

  @Test
  void anArrayOfAnotherLengthIsRefused() {
    assertThrows(IllegalArgumentException.class, () -> Reading.of(new String[2]));
  }

  static Stream<Track> othersThanBand() {
    return Stream.of(Track.of("band", "Song", "Best"), Track.of("Band", "Song ", "Best"),
        Track.of("Band", "Song", ""), Track.of("Song", "Band", "Best"));
  }

  @ParameterizedTest
  @MethodSource("othersThanBand")
  void tracksDifferingInAnyStringDiffer(Track other) {
    assertNotEquals(BAND, other);
    assertNotEquals(Reading.playing(BAND), Reading.playing(other));
  }

  @Test
  void equalTracksAreEqualValues() {
    Track same = Track.of(new String("Band"), new String("Song"), new String("Best"));
    assertEquals(BAND, same);
    assertEquals(BAND.hashCode(), same.hashCode());
    assertEquals(Reading.playing(BAND).hashCode(), Reading.playing(same).hashCode());
    assertEquals("Track[artist=Band, title=Song, album=Best]", BAND.toString());
    assertNotEquals(Reading.NOT_RUNNING, Reading.UNREADABLE);
  }

  @Test
  void aTrackHasNoNulls() {
    assertThrows(NullPointerException.class, () -> Track.of(null, "Song", "Best"));
    assertThrows(NullPointerException.class, () -> Track.of("Band", null, "Best"));
    assertThrows(NullPointerException.class, () -> Track.of("Band", "Song", null));
  }

  @Test
  void readSeesEachOutcomeOfThePlayerAtItsMoment() throws Exception {
    assertEquals(Reading.NOT_RUNNING, AIMP.read());
    try (StandInPlayer player = StandInPlayer.start("--too-small")) {
      assertEquals(Reading.UNREADABLE, AIMP.read());
      assertEquals(Optional.empty(), AIMP.read().track());
    }
    try (StandInPlayer player =
             StandInPlayer.start("--artist", "Band", "--title", "Song", "--album", "Best")) {
      assertEquals(Optional.of(BAND), AIMP.read().track());
    }
    try (StandInPlayer player =
             StandInPlayer.start("--artist", "Other", "--title", "Tune", "--album", "")) {
      assertEquals(Reading.playing(Track.of("Other", "Tune", "")), AIMP.read());
    }
    assertFalse(AIMP.read().isPlaying());
  }
}
