package melvarin.cli.command;

import static org.junit.jupiter.api.Assertions.assertEquals;

import java.io.ByteArrayOutputStream;
import java.io.PrintStream;
import java.nio.charset.StandardCharsets;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import melvarin.Reading;
import melvarin.Track;
import melvarin.Watcher;
import org.junit.jupiter.api.Test;

/** --serve's part between the watcher and the server, without a socket. */
class ServeModeTest {
  private static final Reading BAND = Reading.playing(Track.of("Band", "Song", "Best"));
  private static final Reading OTHER = Reading.playing(Track.of("Other", "Tune", ""));

  /**
   * What the server is handed from the watcher's looks: the first look gives the reading that the
   * server holds from its start, which is not sent again (a stream that started before the first
   * look would get it twice); each change after it is, the first reading's track again too.
   */
  @Test
  void theServerIsHandedEachChangeButTheFirstLooksCopyOfWhatItHolds() {
    // The first reading, then the watcher's looks.
    Reading[][] cases = {{BAND, BAND, OTHER, BAND},
        {Reading.NOT_RUNNING, Reading.NOT_RUNNING, BAND},
        {Reading.UNREADABLE, Reading.UNREADABLE, Reading.NOT_RUNNING}};
    Reading[][] handed = {{OTHER, BAND}, {BAND}, {Reading.NOT_RUNNING}};
    for (int i = 0; i < cases.length; i++) {
      List<Reading> published = new ArrayList<>();
      ByteArrayOutputStream err = new ByteArrayOutputStream();
      Watcher.Listener listener = ServeMode.publisher(
          cases[i][0], published::add, new PrintStream(err, true, StandardCharsets.UTF_8));
      for (int look = 1; look < cases[i].length; look++) {
        listener.changed(cases[i][look]);
      }
      assertEquals(Arrays.asList(handed[i]), published, "first " + cases[i][0]);
      assertEquals(cases[i][0] == Reading.UNREADABLE
              ? "the player's block cannot be read" + System.lineSeparator()
              : "",
          err.toString(StandardCharsets.UTF_8), "first " + cases[i][0]);
    }
  }
}
