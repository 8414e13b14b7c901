package melvarin.cli;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.IOException;
import java.io.OutputStream;
import java.io.PrintStream;
import java.net.InetAddress;
import java.net.ServerSocket;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.Arrays;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.atomic.AtomicInteger;
import java.util.concurrent.atomic.AtomicReference;
import java.util.function.Supplier;
import java.util.regex.Matcher;
import java.util.regex.Pattern;
import java.util.stream.Stream;
import melvarin.JavaVm;
import melvarin.Reading;
import melvarin.StandInPlayer;
import melvarin.Track;
import melvarin.cli.overlay.HttpProbe;
import melvarin.cli.text.Json;
import org.junit.jupiter.api.AfterEach;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.Arguments;
import org.junit.jupiter.params.provider.MethodSource;

/** The tool's --json, and the options of --serve as the command line gives them. */
class NowPlayingJsonTest {
  private static final Reading BAND = Reading.playing(Track.of("Band", "Song", "Best"));

  @TempDir Path temp;

  /** The VMs of a case have ended; under Wine their handles may outlive them a moment. */
  @AfterEach
  void emptyTheFolderOnceLetGo() throws Exception {
    JavaVm.deleteContentsWritten(temp);
  }

  static Stream<Arguments> oneShots() {
    return Stream.of(Arguments.of(BAND, 0), Arguments.of(Reading.NOT_RUNNING, 1),
        Arguments.of(Reading.UNREADABLE, 2),
        Arguments.of(
            Reading.playing(Track.of("\u00D3 \uD83C\uDFB5", "a\u001B[31m\"b\"", "\uD800")), 0));
  }

  @ParameterizedTest(name = "{0}")
  @MethodSource("oneShots")
  void onceItPrintsOneObjectAndTellsTheOutcomeByItsStatus(Reading reading, int exit) {
    NowPlayingTest.Run run = new NowPlayingTest.Run(new String[] {"--json"}, reading);
    assertEquals(exit, run.exit, run::toString);
    assertEquals(Json.of(reading) + "\n", run.out);
    assertEquals("", run.err, "the JSON tells the outcome; nothing more on standard error");
  }

  @Test
  void helpNamesTheNewOptions() {
    NowPlayingTest.Run help = new NowPlayingTest.Run(new String[] {"--help"}, BAND);
    for (String option : Arrays.asList(
             "--json", "--serve", "--css", "--allow-origin", "--max-clients", "--no-token")) {
      assertTrue(help.out.contains(option), option);
    }
  }

  @Test
  void anUnreadableCssFileExits66() {
    NowPlayingTest.Run run = new NowPlayingTest.Run(
        new String[] {"--serve", "0", "--css", temp.resolve("missing.css").toString()}, BAND);
    assertEquals(66, run.exit, run::toString);
    assertTrue(run.err.contains("cannot read"), run::toString);
  }

  /**
   * The server holds the first reading before it prints its address: a request made the moment
   * the address is printed (here, on the printing thread itself, before the tool goes on) gets
   * the track, while every later look at the player is held up.
   */
  @Test
  void aRequestMadeAsSoonAsTheAddressIsPrintedGetsTheFirstReading() throws Exception {
    CountDownLatch release = new CountDownLatch(1);
    AtomicInteger looks = new AtomicInteger();
    Supplier<Reading> source = () -> {
      if (looks.getAndIncrement() > 0) {
        try {
          release.await();
        } catch (InterruptedException e) {
          Thread.currentThread().interrupt();
        }
      }
      return BAND;
    };
    AtomicReference<String> firstAnswer = new AtomicReference<>();
    Pattern serving = Pattern.compile("serving http://127\\.0\\.0\\.1:(\\d+)/\\?token=(\\w+)");
    OutputStream asking = new OutputStream() {
      private final StringBuilder line = new StringBuilder();

      @Override
      public void write(int b) throws IOException {
        if (b == '\r') {
          return;
        }
        if (b != '\n') {
          line.append((char) b);
          return;
        }
        Matcher address = serving.matcher(line);
        if (address.matches() && firstAnswer.get() == null) {
          firstAnswer.set(HttpProbe
                              .get(Integer.parseInt(address.group(1)),
                                  "/now-playing.json?token=" + address.group(2))
                              .body);
        }
        line.setLength(0);
      }
    };
    PrintStream out = new PrintStream(asking, true, "UTF-8");
    PrintStream err = new PrintStream(new java.io.ByteArrayOutputStream(), true, "UTF-8");
    AtomicInteger exit = new AtomicInteger(-1);
    Thread tool =
        new Thread(() -> exit.set(NowPlaying.run(new String[] {"--serve", "0"}, out, err, source)));
    tool.start();
    try {
      long deadline = System.nanoTime() + TimeUnit.SECONDS.toNanos(10);
      while (firstAnswer.get() == null && tool.isAlive() && System.nanoTime() < deadline) {
        Thread.sleep(10);
      }
      assertEquals(Json.of(BAND) + "\n", firstAnswer.get(), "exit " + exit.get());
    } finally {
      release.countDown();
      tool.interrupt();
      tool.join(TimeUnit.SECONDS.toMillis(30));
    }
    assertFalse(tool.isAlive(), "the tool ended when interrupted");
    assertEquals(0, exit.get());
  }

  @Test
  void aPortInUseExits71() throws IOException {
    try (ServerSocket taken = new ServerSocket(0, 1, InetAddress.getLoopbackAddress())) {
      NowPlayingTest.Run run = new NowPlayingTest.Run(
          new String[] {"--serve", "127.0.0.1:" + taken.getLocalPort()}, BAND);
      assertEquals(71, run.exit, run::toString);
      assertTrue(run.err.contains("cannot listen on"), run::toString);
      assertEquals("", run.out, "no address is printed");
    }
  }

  @Test
  void watchJsonFollowsThePlayerAsJsonLines() throws Exception {
    Path err = temp.resolve("watch.err");
    Process tool = JavaVm
                       .tool(Arrays.asList("-Dmelvarin.tmpdir=" + temp.resolve("extract")),
                           "--watch", "--json", "--interval", "50")
                       .start(err);
    ToolOutput.Lines lines = new ToolOutput.Lines(tool);
    try {
      assertEquals("{\"state\":\"not_running\"}", lines.next());
      String title = "<b>\u00C9t\u00E9</b> \uD83C\uDFB5 \"quoted\"";
      try (StandInPlayer player =
               StandInPlayer.start("--artist", "Band", "--title", title, "--album", "Best")) {
        String line;
        do {
          line = lines.next();
        } while (line.contains(StandInPlayer.EMPTY_TRACK_JSON));
        assertEquals(Json.of(Reading.playing(Track.of("Band", title, "Best"))), line);
      }
      assertEquals("{\"state\":\"not_running\"}", lines.next(), "the player stopped");
      try (StandInPlayer player = StandInPlayer.start("--too-small")) {
        assertEquals("{\"state\":\"unreadable\"}", lines.next());
      }
      assertEquals("{\"state\":\"not_running\"}", lines.next());
      assertEquals(null, lines.poll(300), "no line without a change");
    } finally {
      tool.destroy();
      tool.waitFor(60, TimeUnit.SECONDS);
      lines.join();
    }
    String errors = new String(Files.readAllBytes(err), StandardCharsets.UTF_8);
    assertFalse(JavaVm.hasJniWarning(errors), errors);
  }
}
