package melvarin.cli;

import static melvarin.cli.ToolOutput.read;
import static melvarin.cli.ToolOutput.waitForFile;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertNotNull;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static org.junit.jupiter.api.Assumptions.assumeFalse;

import java.io.BufferedReader;
import java.io.ByteArrayOutputStream;
import java.io.IOException;
import java.io.InputStreamReader;
import java.io.OutputStream;
import java.io.PrintStream;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.time.Duration;
import java.util.Arrays;
import java.util.List;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.atomic.AtomicInteger;
import java.util.concurrent.atomic.AtomicReference;
import java.util.function.Supplier;
import java.util.regex.Matcher;
import java.util.regex.Pattern;
import java.util.stream.Stream;
import melvarin.JavaVm;
import melvarin.Platform;
import melvarin.Reading;
import melvarin.StandInPlayer;
import melvarin.Track;
import melvarin.cli.command.Ending;
import melvarin.cli.overlay.HttpProbe;
import org.junit.jupiter.api.AfterEach;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.Arguments;
import org.junit.jupiter.params.provider.MethodSource;
import org.junit.jupiter.params.provider.ValueSource;

/**
 * However the tool ends, nothing stale stays on stream: at a signal (Ctrl+C is SIGINT; SIGTERM is
 * what a session's end or a service manager sends) FILE gets the placeholder and the overlay's
 * event streams the stopped reading before their end; a start that fails leaves no earlier
 * track in FILE.
 */
class ToolEndingTest {
  private static final Reading BAND = Reading.playing(Track.of("Band", "Song", "Best"));
  private static final String PLACEHOLDER = "\u2014 nothing playing \u2014";
  private static final String SIGNALS =
      "a Windows VM gets no signal from a test: Process.destroy() is TerminateProcess, which "
      + "runs no shutdown hook, and a VM without a console gets no console control event";
  private static final Pattern SERVING =
      Pattern.compile("serving http://127\\.0\\.0\\.1:(\\d+)/\\?token=([0-9a-f]{48})");

  @TempDir Path temp;

  /** The VMs of a case have ended; under Wine their handles may outlive them a moment. */
  @AfterEach
  void emptyTheFolderOnceLetGo() throws Exception {
    JavaVm.deleteContentsWritten(temp);
  }

  private List<String> vmOptions() {
    return Arrays.asList("-Dmelvarin.tmpdir=" + temp.resolve("extract"));
  }

  /** Sends {@code signal} (INT, TERM) to the VM and waits for it to end. */
  private static void signal(Process vm, String signal) throws Exception {
    Process kill = new ProcessBuilder("kill", "-" + signal, Long.toString(vm.pid()))
                       .redirectErrorStream(true)
                       .start();
    assertEquals(0, kill.waitFor(), "kill -" + signal);
    assertTrue(vm.waitFor(60, TimeUnit.SECONDS), "the tool ended at SIG" + signal);
  }

  @ParameterizedTest(name = "SIG{0}")
  @ValueSource(strings = {"INT", "TERM"})
  void aWatchEndedByASignalLeavesThePlaceholderInFile(String signal) throws Exception {
    assumeFalse(Platform.WINDOWS, SIGNALS);
    Path file = temp.resolve("now-playing.txt");
    Path err = temp.resolve("watch.err");
    try (StandInPlayer player = StandInPlayer.start("--artist", "Band", "--title", "Song")) {
      Process tool = JavaVm
                         .tool(vmOptions(), "--watch", "--interval", "50", "--output",
                             file.toString(), "--placeholder", PLACEHOLDER)
                         .start(err);
      try {
        waitForFile(file, "Band - Song");
        signal(tool, signal);
      } finally {
        tool.destroyForcibly();
      }
      // The player still plays: only the tool's end put the placeholder there.
      assertEquals(PLACEHOLDER, read(file));
    }
    String errors = new String(JavaVm.readAll(err), StandardCharsets.UTF_8);
    assertFalse(JavaVm.hasJniWarning(errors), errors);
    assertFalse(errors.contains("cannot write"), errors);
  }

  @ParameterizedTest(name = "SIG{0}")
  @ValueSource(strings = {"INT", "TERM"})
  void aServeEndedByASignalSendsTheStoppedReadingBeforeTheStreamsEnd(String signal)
      throws Exception {
    assumeFalse(Platform.WINDOWS, SIGNALS);
    Path err = temp.resolve("serve.err");
    try (StandInPlayer player = StandInPlayer.start("--artist", "Band", "--title", "Song")) {
      Process tool = JavaVm
                         .tool(vmOptions(), "--serve", "0", "--interval", "50", "--token-file",
                             temp.resolve("overlay-token").toString())
                         .start(err);
      try {
        String line =
            new BufferedReader(new InputStreamReader(tool.getInputStream(), StandardCharsets.UTF_8))
                .readLine();
        Matcher serving = SERVING.matcher(String.valueOf(line));
        assertTrue(serving.matches(), () -> "the tool printed " + line);
        int port = Integer.parseInt(serving.group(1));
        try (HttpProbe.EventStream events =
                 new HttpProbe.EventStream(port, "/events?token=" + serving.group(2))) {
          assertEquals(200, events.status);
          String track;
          do {
            // Past the empty track of a player looked at before it wrote its strings.
            track = events.nextData(60_000);
          } while (track != null && track.contains(StandInPlayer.EMPTY_TRACK_JSON));
          assertNotNull(track, "no event of the track");
          assertTrue(track.contains("\"title\":\"Song\""), track);
          signal(tool, signal);
          assertEquals("{\"state\":\"not_running\"}", events.nextData(60_000),
              "the stream's last event is the stopped reading");
          assertEquals(HttpProbe.EventStream.END, events.nextData(60_000));
        }
      } finally {
        tool.destroyForcibly();
      }
    }
    String errors = new String(JavaVm.readAll(err), StandardCharsets.UTF_8);
    assertFalse(JavaVm.hasJniWarning(errors), errors);
  }

  /** A start that fails after the command line was read, and how it fails. */
  static Stream<Arguments> failedStarts() {
    return Stream.of(Arguments.of("the history cannot be opened", 74, "--history",
                         (Supplier<Reading>) () -> BAND),
        Arguments.of("the native library cannot be loaded", 69, null, (Supplier<Reading>) () -> {
          throw new UnsatisfiedLinkError("cannot load the native library LibMelvarin");
        }));
  }

  @ParameterizedTest(name = "{0}")
  @MethodSource("failedStarts")
  void aFailedStartLeavesThePlaceholderNotAnEarlierRunsTrack(
      String name, int exit, String history, Supplier<Reading> source) throws Exception {
    Path file = temp.resolve("now-playing.txt");
    // What a run that was ended without a word (TerminateProcess, SIGKILL) left there.
    Files.write(file, "Old Band - Old Song".getBytes(StandardCharsets.UTF_8));
    List<String> args = new java.util.ArrayList<>(
        Arrays.asList("--watch", "--output", file.toString(), "--placeholder", PLACEHOLDER));
    if (history != null) {
      args.addAll(Arrays.asList(history, temp.resolve("no/such/folder/history.txt").toString()));
    }
    ByteArrayOutputStream err = new ByteArrayOutputStream();
    int status = NowPlaying.run(args.toArray(new String[0]),
        new PrintStream(new ByteArrayOutputStream(), true, StandardCharsets.UTF_8),
        new PrintStream(err, true, StandardCharsets.UTF_8), source);
    assertEquals(exit, status, () -> NowPlayingTest.text(err));
    assertEquals(PLACEHOLDER, read(file));
  }

  /**
   * The ending comes while the watcher is inside a look that writes a new track (its standard
   * output hangs just before the write): a shutdown's wait for the ending is bounded, and once
   * the look goes on, FILE ends with the placeholder, not with the look's track.
   */
  @Test
  void anEndingDuringALookWaitsBoundedAndFileEndsWithThePlaceholder() throws Exception {
    Path file = temp.resolve("now-playing.txt");
    AtomicReference<Reading> reading = new AtomicReference<>(BAND);
    CountDownLatch printing = new CountDownLatch(1);
    CountDownLatch release = new CountDownLatch(1);
    PrintStream out = new PrintStream(new OutputStream() {
      private final StringBuilder line = new StringBuilder();

      @Override
      public void write(int b) {
        line.append((char) b);
        if (line.indexOf("Other") >= 0) {
          printing.countDown();
          try {
            release.await();
          } catch (InterruptedException e) {
            Thread.currentThread().interrupt();
          }
          line.setLength(0);
        }
      }
    }, true);
    AtomicReference<Ending> ending = new AtomicReference<>();
    AtomicInteger exit = new AtomicInteger(-1);
    Thread tool = new Thread(
        ()
            -> exit.set(NowPlaying.run(new String[] {"--watch", "--interval", "50", "--output",
                                           file.toString(), "--placeholder", PLACEHOLDER},
                out, new PrintStream(new ByteArrayOutputStream(), true, StandardCharsets.UTF_8),
                reading::get, ending::set)));
    tool.start();
    try {
      waitForFile(file, "Band - Song");
      while (ending.get() == null) Thread.sleep(10);
      reading.set(Reading.playing(Track.of("Other", "Tune", "")));
      assertTrue(printing.await(60, TimeUnit.SECONDS), "the look of the new track");
      // The look holds the follower: the ending cannot run yet, and the wait for it ends.
      assertFalse(ending.get().runWithin(Duration.ofMillis(300)));
      assertEquals("Band - Song", read(file));
      release.countDown();
      waitForFile(file, PLACEHOLDER);
    } finally {
      release.countDown();
      tool.interrupt();
      tool.join();
    }
    assertEquals(0, exit.get());
    assertEquals(PLACEHOLDER, read(file), "the look wrote its track after the ending");
  }
}
