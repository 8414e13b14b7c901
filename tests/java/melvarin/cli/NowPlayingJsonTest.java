package melvarin.cli;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.BufferedReader;
import java.io.IOException;
import java.io.InputStreamReader;
import java.io.OutputStream;
import java.io.PrintStream;
import java.net.InetAddress;
import java.net.ServerSocket;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.Arrays;
import java.util.List;
import java.util.concurrent.BlockingQueue;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.LinkedBlockingQueue;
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
import melvarin.cli.command.CommandLine;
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

  static Stream<Arguments> usageErrors() {
    return Stream.of(
        Arguments.of(Arrays.asList("--json", "--format", "{artist}"), "--json and --format"),
        Arguments.of(Arrays.asList("--format={title}", "--json"), "--json and --format"),
        Arguments.of(Arrays.asList("--json", "--output", "f"), "cannot be combined with --output"),
        Arguments.of(Arrays.asList("--json=yes"), "--json takes no value"),
        Arguments.of(Arrays.asList("--serve"), "--serve needs a value"),
        Arguments.of(Arrays.asList("--serve", "http"), "not a port number from 0 to 65535: http"),
        Arguments.of(Arrays.asList("--serve", "65536"), "not a port number"),
        Arguments.of(Arrays.asList("--serve", ":8080"), "the host is empty"),
        Arguments.of(Arrays.asList("--serve", "::1:8080"), "write an IPv6 address in brackets"),
        Arguments.of(Arrays.asList("--serve", "[::1]8080"), "not [HOST]:PORT"),
        Arguments.of(Arrays.asList("--serve", "0", "--watch"), "cannot be combined with --watch"),
        Arguments.of(Arrays.asList("--serve", "0", "--json"), "cannot be combined with --json"),
        Arguments.of(Arrays.asList("--css", "a.css"), "--css goes with --serve"),
        Arguments.of(Arrays.asList("--allow-origin", "https://a.example"),
            "--allow-origin goes with --serve"),
        Arguments.of(Arrays.asList("--max-clients", "5"), "--max-clients goes with --serve"),
        Arguments.of(Arrays.asList("--serve", "0", "--max-clients", "0"),
            "--max-clients: a number from 1 to 1000, not 0"),
        Arguments.of(Arrays.asList("--serve", "0", "--max-clients", "1001"), "not 1001"),
        Arguments.of(Arrays.asList("--serve", "0", "--allow-origin", "*"), "not an origin"),
        Arguments.of(Arrays.asList("--serve", "0", "--allow-origin", "https://a.example/path"),
            "not an origin"),
        Arguments.of(Arrays.asList("--serve", "0", "--allow-origin", "https://a.example\r\nX: 1"),
            "not an origin"),
        Arguments.of(Arrays.asList("--serve", "0", "--allow-origin", "https://a.example/"),
            "an origin has no path, not even /"),
        Arguments.of(Arrays.asList("--serve", "0", "--allow-origin", "https://me@a.example"),
            "not an origin"),
        Arguments.of(
            Arrays.asList("--serve", "0", "--allow-origin", "ftp://a.example"), "not an origin"),
        Arguments.of(Arrays.asList("--serve", "0", "--allow-origin", "https://a.example:65536"),
            "not a port number: 65536"),
        Arguments.of(Arrays.asList("--serve", "0", "--allow-origin", "https://-a.example"),
            "not a host name"),
        Arguments.of(
            Arrays.asList("--serve", "0", "--allow-origin", "http://[::g]"), "not an origin"),
        Arguments.of(Arrays.asList("--serve", "0", "--allow-origin", "http://[1:2:3]"),
            "not an IPv6 address"),
        Arguments.of(Arrays.asList("--serve", "0", "--allow-origin", "https://b\u00FCcher.example"),
            "not an origin"),
        Arguments.of(Arrays.asList("--no-token"), "--no-token goes with --serve"));
  }

  /** --allow-origin as written, and as a browser sends that origin in its Origin header. */
  static Stream<Arguments> origins() {
    return Stream.of(Arguments.of("http://LOCALHOST:18500", "http://localhost:18500"),
        Arguments.of("HTTPS://Bot.Example", "https://bot.example"),
        Arguments.of("https://bot.example:443", "https://bot.example"),
        Arguments.of("http://bot.example:80", "http://bot.example"),
        Arguments.of("http://bot.example:0080", "http://bot.example"),
        Arguments.of("https://bot.example:80", "https://bot.example:80"),
        Arguments.of("http://127.0.0.1:08080", "http://127.0.0.1:8080"),
        Arguments.of("http://[0:0:0:0:0:0:0:1]:8080", "http://[::1]:8080"),
        Arguments.of("http://[FE80:0:0:0:1:0:0:0]", "http://[fe80::1:0:0:0]"),
        Arguments.of("http://[2001:db8:0:1:0:0:0:1]", "http://[2001:db8:0:1::1]"),
        Arguments.of("https://bot.example", "https://bot.example"));
  }

  @ParameterizedTest(name = "{0} is {1}")
  @MethodSource("origins")
  void allowOriginIsComparedAsBrowsersWriteTheOrigin(String given, String sent) throws Exception {
    CommandLine.Options options =
        CommandLine.parse(new String[] {"--serve", "0", "--allow-origin", given});
    assertEquals(sent, options.allowOrigin);
  }

  @ParameterizedTest(name = "{0}")
  @MethodSource("usageErrors")
  void usageErrorsExit64WithoutReading(List<String> args, String message) {
    NowPlayingTest.Run run = new NowPlayingTest.Run(args.toArray(new String[0]), BAND);
    assertEquals(64, run.exit, run::toString);
    assertTrue(run.err.startsWith("melvarin: "), run::toString);
    assertTrue(run.err.contains(message), run::toString);
    assertEquals(0, run.readings, "a usage error reads nothing");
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
    BlockingQueue<String> lines = new LinkedBlockingQueue<>();
    Thread reader = new Thread(() -> {
      try (BufferedReader out = new BufferedReader(
               new InputStreamReader(tool.getInputStream(), StandardCharsets.UTF_8))) {
        for (String line; (line = out.readLine()) != null;) lines.add(line);
      } catch (IOException e) {
        lines.add("<read failed: " + e + ">");
      }
    });
    reader.start();
    try {
      assertEquals("{\"state\":\"not_running\"}", next(lines));
      String title = "<b>\u00C9t\u00E9</b> \uD83C\uDFB5 \"quoted\"";
      try (StandInPlayer player =
               StandInPlayer.start("--artist", "Band", "--title", title, "--album", "Best")) {
        String line;
        do {
          line = next(lines);
        } while (line.contains(StandInPlayer.EMPTY_TRACK_JSON));
        assertEquals(Json.of(Reading.playing(Track.of("Band", title, "Best"))), line);
      }
      assertEquals("{\"state\":\"not_running\"}", next(lines), "the player stopped");
      try (StandInPlayer player = StandInPlayer.start("--too-small")) {
        assertEquals("{\"state\":\"unreadable\"}", next(lines));
      }
      assertEquals("{\"state\":\"not_running\"}", next(lines));
      assertEquals(null, lines.poll(300, TimeUnit.MILLISECONDS), "no line without a change");
    } finally {
      tool.destroy();
      tool.waitFor(60, TimeUnit.SECONDS);
      reader.join();
    }
    String errors = new String(Files.readAllBytes(err), StandardCharsets.UTF_8);
    assertFalse(JavaVm.hasJniWarning(errors), errors);
  }

  static String next(BlockingQueue<String> lines) throws InterruptedException {
    String line = lines.poll(60, TimeUnit.SECONDS);
    if (line == null) {
      throw new AssertionError("the tool printed no line");
    }
    return line;
  }
}
