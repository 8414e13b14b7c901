package melvarin.cli.overlay;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNull;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.ByteArrayOutputStream;
import java.io.PrintStream;
import java.nio.charset.StandardCharsets;
import java.util.ArrayDeque;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.Deque;
import java.util.List;
import melvarin.Reading;
import melvarin.Track;
import org.junit.jupiter.api.Test;

/** The looks of a mode that follows the player, and their pace, without a socket or a thread. */
class LooksTest {
  private static final Reading BAND = Reading.playing(Track.of("Band", "Song", "Best"));
  private static final Reading OTHER = Reading.playing(Track.of("Other", "Tune", ""));

  /** Looks once per reading of the source, and keeps what each look gave. */
  private static List<Reading> given(Looks looks, int count) {
    List<Reading> given = new ArrayList<>();
    for (int i = 0; i < count; i++) {
      Reading reading = looks.look();
      if (reading != null) {
        given.add(reading);
      }
    }
    return given;
  }

  private static Looks over(Deque<Reading> readings, long intervalMillis, PrintStream err) {
    return new Looks(readings::removeFirst, intervalMillis, err);
  }

  /** Each change is given once, the first look's reading included, and the first track again. */
  @Test
  void eachChangeIsGivenOnceAndNothingElse() {
    Reading[][] looked = {{BAND, BAND, OTHER, OTHER, BAND},
        {Reading.NOT_RUNNING, Reading.NOT_RUNNING, BAND, Reading.NOT_RUNNING},
        {Reading.UNREADABLE, Reading.UNREADABLE, Reading.NOT_RUNNING}};
    Reading[][] given = {{BAND, OTHER, BAND}, {Reading.NOT_RUNNING, BAND, Reading.NOT_RUNNING},
        {Reading.UNREADABLE, Reading.NOT_RUNNING}};
    for (int i = 0; i < looked.length; i++) {
      Looks looks = over(new ArrayDeque<>(Arrays.asList(looked[i])), 200, System.err);
      assertEquals(Arrays.asList(given[i]), given(looks, looked[i].length), "case " + i);
    }
  }

  /** A source that fails is told of, gives nothing, and the next look goes on as before. */
  @Test
  void aFailingSourceIsToldOfAndTheLooksGoOn() {
    ByteArrayOutputStream err = new ByteArrayOutputStream();
    Deque<Reading> readings = new ArrayDeque<>(Arrays.asList(BAND, OTHER));
    boolean[] failed = {false};
    Looks looks = new Looks(() -> {
      if (!failed[0] && readings.size() == 1) {
        failed[0] = true;
        throw new IllegalStateException("the block went away");
      }
      return readings.removeFirst();
    }, 200, new PrintStream(err, true));
    assertEquals(BAND, looks.look());
    assertNull(looks.look(), "the failed look gives nothing");
    assertTrue(err.toString().contains("the block went away"), err::toString);
    assertEquals(OTHER, looks.look(), "the look after it gives the change");
  }

  /**
   * The pace: the interval while someone sees the looks and the player runs; a second (or the
   * interval, if longer) while nobody sees them or the player is not running.
   */
  @Test
  void theLooksSlowWhileNobodyCanSeeThem() {
    Object[][] rows = {// interval, the last reading (null: none yet), watched, delay
        {200L, null, true, 200L}, {200L, BAND, true, 200L}, {200L, BAND, false, 1000L},
        {200L, Reading.UNREADABLE, true, 200L}, {200L, Reading.NOT_RUNNING, true, 1000L},
        {200L, Reading.NOT_RUNNING, false, 1000L}, {5000L, BAND, false, 5000L},
        {5000L, Reading.NOT_RUNNING, true, 5000L}, {50L, BAND, true, 50L}};
    for (Object[] row : rows) {
      Deque<Reading> readings = new ArrayDeque<>();
      if (row[1] != null) {
        readings.add((Reading) row[1]);
      }
      Looks looks = over(readings, (Long) row[0], System.err);
      if (row[1] != null) {
        looks.look();
      }
      assertEquals(
          (long) (Long) row[3], looks.delayMillis((Boolean) row[2]), () -> Arrays.toString(row));
    }
  }
}
