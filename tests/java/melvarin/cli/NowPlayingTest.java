package melvarin.cli;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static org.junit.jupiter.api.Assumptions.assumeTrue;

import java.io.BufferedReader;
import java.io.ByteArrayOutputStream;
import java.io.IOException;
import java.io.InputStreamReader;
import java.io.PrintStream;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.NoSuchFileException;
import java.nio.file.Path;
import java.nio.file.attribute.PosixFilePermissions;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.Collections;
import java.util.LinkedHashSet;
import java.util.List;
import java.util.Set;
import java.util.concurrent.BlockingQueue;
import java.util.concurrent.LinkedBlockingQueue;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.atomic.AtomicBoolean;
import java.util.concurrent.atomic.AtomicInteger;
import java.util.concurrent.atomic.AtomicReference;
import java.util.function.Supplier;
import java.util.stream.Stream;
import melvarin.AIMP;
import melvarin.JavaVm;
import melvarin.Platform;
import melvarin.Reading;
import melvarin.StandInPlayer;
import melvarin.Track;
import melvarin.cli.command.Version;
import org.junit.jupiter.api.AfterEach;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.condition.DisabledOnOs;
import org.junit.jupiter.api.condition.OS;
import org.junit.jupiter.api.io.TempDir;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.Arguments;
import org.junit.jupiter.params.provider.MethodSource;

/**
 * The command-line tool: its options and outputs with readings handed in, then the jar itself in
 * a VM of its own against the stand-in player.
 */
public class NowPlayingTest {
  private static final Reading BAND = Reading.playing(Track.of("Band", "Song", "Best"));

  @TempDir Path temp;

  /** The VMs of a case have ended; under Wine their handles may outlive them a moment. */
  @AfterEach
  void emptyTheFolderOnceLetGo() throws Exception {
    JavaVm.deleteContentsWritten(temp);
  }

  /**
   * What the tool printed, as UTF-8, with each line ended by "\n": it ends its lines as the
   * platform does ("\r\n" on Windows), and the tests compare the text.
   */
  static String text(ByteArrayOutputStream printed) {
    return printed.toString(StandardCharsets.UTF_8).replace(System.lineSeparator(), "\n");
  }

  /** One run of the tool in this VM. */
  public static final class Run {
    public final int exit;
    public final String out;
    public final String err;
    final int readings;

    public Run(String[] args, Reading reading) {
      ByteArrayOutputStream out = new ByteArrayOutputStream();
      ByteArrayOutputStream err = new ByteArrayOutputStream();
      AtomicInteger readings = new AtomicInteger();
      Supplier<Reading> source = () -> {
        readings.incrementAndGet();
        return reading;
      };
      this.exit = NowPlaying.run(args, new PrintStream(out, true, StandardCharsets.UTF_8),
          new PrintStream(err, true, StandardCharsets.UTF_8), source);
      this.out = text(out);
      this.err = text(err);
      this.readings = readings.get();
    }

    @Override
    public String toString() {
      return "exit " + exit + ", stdout [" + out + "], stderr [" + err + "]";
    }
  }

  static Stream<Arguments> usageErrors() {
    return Stream.of(
        Arguments.of(Arrays.asList("--format", "{artist} {year}"), "unknown placeholder {year}"),
        Arguments.of(Arrays.asList("--format={nope}"), "unknown placeholder {nope}"),
        Arguments.of(Arrays.asList("--format", "{artist"), "unterminated placeholder {artist"),
        Arguments.of(Arrays.asList("--format"), "--format needs a value"),
        Arguments.of(Arrays.asList("--watch", "--interval", "49"), "at least 50 ms, not 49"),
        Arguments.of(Arrays.asList("--interval", "soon"), "not a number of milliseconds: soon"),
        Arguments.of(Arrays.asList("--output", ""), "--output: the file name is empty"),
        Arguments.of(Arrays.asList("--watch=yes"), "--watch takes no value"),
        Arguments.of(Arrays.asList("--colour"), "unknown option --colour"),
        Arguments.of(Arrays.asList("now"), "unexpected argument now"));
  }

  @ParameterizedTest(name = "{0}")
  @MethodSource("usageErrors")
  void usageErrorsExit64NamingTheProblemWithoutReading(List<String> args, String message) {
    Run run = new Run(args.toArray(new String[0]), BAND);
    assertEquals(64, run.exit, run::toString);
    assertTrue(run.err.startsWith("melvarin: "), run::toString);
    assertTrue(run.err.contains(message), run::toString);
    assertEquals("", run.out);
    assertEquals(0, run.readings, "a usage error reads nothing");
  }

  static Stream<Arguments> oneShots() {
    return Stream.of(Arguments.of(new String[0], BAND, 0, "Band - Song\n", ""),
        Arguments.of(new String[] {"--format", "{title} / {album} / {artist}"}, BAND, 0,
            "Song / Best / Band\n", ""),
        Arguments.of(new String[] {"--format={{{title}}"}, BAND, 0, "{Song}\n", ""),
        // Every placeholder empty: a blank line, not a lone " - ".
        Arguments.of(new String[0], Reading.playing(Track.of("", "", "")), 0, "\n", ""),
        Arguments.of(new String[0], Reading.NOT_RUNNING, 1, "", "player not running\n"),
        Arguments.of(
            new String[0], Reading.UNREADABLE, 2, "", "the player's block cannot be read\n"));
  }

  @ParameterizedTest(name = "{1} with {0}")
  @MethodSource("oneShots")
  void oneShotPrintsOnceAndTellsTheOutcomeByItsStatus(
      String[] args, Reading reading, int exit, String out, String err) {
    Run run = new Run(args, reading);
    assertEquals(exit, run.exit, run::toString);
    assertEquals(out, run.out);
    assertEquals(err, run.err);
    assertEquals(1, run.readings);
  }

  @Test
  void helpAndVersion() {
    Run help = new Run(new String[] {"--help"}, BAND);
    assertEquals(0, help.exit);
    // The jar's name in the release folder, where a user finds it.
    assertTrue(help.out.startsWith("usage: java -jar melvarin-cli-" + Version.NUMBER + ".jar "),
        help::toString);
    for (String option : Arrays.asList("--format", "--watch", "--follow", "--interval", "--output",
             "--placeholder", "--version")) {
      assertTrue(help.out.contains(option), option);
    }
    Run version = new Run(new String[] {"--version"}, BAND);
    assertEquals(0, version.exit);
    assertTrue(version.out.matches("melvarin \\d+\\.\\d+\\.\\d+\n"), version::toString);
  }

  @Test
  void aMissingLibraryExits69WithTheLoadersMessage() {
    ByteArrayOutputStream err = new ByteArrayOutputStream();
    int exit = NowPlaying.run(new String[0], new PrintStream(new ByteArrayOutputStream()),
        new PrintStream(err, true),
        () -> { throw new UnsatisfiedLinkError("cannot load the native library LibMelvarin"); });
    assertEquals(69, exit);
    assertTrue(err.toString().contains("cannot load the native library"), err::toString);
  }

  @Test
  void outputHoldsTheTrackOrThePlaceholderInUtf8() throws IOException {
    Path file = temp.resolve("now-playing.txt");
    Files.write(file, "an older, longer text than the track".getBytes(StandardCharsets.UTF_8));
    Reading accented = Reading.playing(
        Track.of("Sigur R\u00F3s", "Hopp\u00EDpolla \uD834\uDD1E", "\u00C1g\u00E6tis byrjun"));
    Run playing = new Run(new String[] {"--output", file.toString()}, accented);
    assertEquals(0, playing.exit, playing::toString);
    assertEquals("Sigur R\u00F3s - Hopp\u00EDpolla \uD834\uDD1E",
        new String(Files.readAllBytes(file), StandardCharsets.UTF_8));

    Run stopped =
        new Run(new String[] {"--output=" + file, "--placeholder", "\u2014 silence \u2014"},
            Reading.NOT_RUNNING);
    assertEquals(1, stopped.exit);
    assertEquals(
        "\u2014 silence \u2014", new String(Files.readAllBytes(file), StandardCharsets.UTF_8));

    new Run(new String[] {"--output", file.toString()}, Reading.UNREADABLE);
    assertEquals(0, Files.size(file), "the default placeholder is nothing");
    try (Stream<Path> left = Files.list(temp)) {
      assertEquals(Collections.singletonList(file),
          left.collect(java.util.stream.Collectors.toList()), "no temporary file is left behind");
    }
  }

  /**
   * A track whose template fields are all empty (a file without tags, a player between two
   * tracks) shows as when nothing plays: FILE gets the placeholder, a following mode a blank line;
   * one field filled shows the track.
   */
  @Test
  void aTrackWhoseTemplateFieldsAreAllEmptyShowsAsNothingPlaying() throws Exception {
    Path file = temp.resolve("now-playing.txt");
    Reading untagged = Reading.playing(Track.of("", "", "Best"));
    Run once = new Run(
        new String[] {"--output", file.toString(), "--placeholder", "\u2014 silence \u2014"},
        untagged);
    assertEquals(0, once.exit, once::toString);
    assertEquals("\n", once.out);
    assertEquals("\u2014 silence \u2014", Files.readString(file));
    Run half = new Run(
        new String[] {"--output", file.toString()}, Reading.playing(Track.of("", "Song", "Best")));
    assertEquals(" - Song\n", half.out);
    assertEquals(" - Song", Files.readString(file));

    List<Reading> script = new ArrayList<>(Arrays.asList(BAND, untagged, BAND));
    ByteArrayOutputStream stdout = new ByteArrayOutputStream();
    AtomicInteger exit = new AtomicInteger(-1);
    Thread tool = new Thread(
        ()
            -> exit.set(NowPlaying.run(new String[] {"--watch", "--interval", "50", "--output",
                                           file.toString(), "--placeholder", "none"},
                new PrintStream(stdout, true, StandardCharsets.UTF_8),
                new PrintStream(new ByteArrayOutputStream(), true, StandardCharsets.UTF_8),
                () -> script.size() > 1 ? script.remove(0) : script.get(0))));
    tool.start();
    try {
      long deadline = System.nanoTime() + TimeUnit.SECONDS.toNanos(60);
      while (!text(stdout).equals("Band - Song\n\nBand - Song\n") && System.nanoTime() < deadline) {
        Thread.sleep(10);
      }
    } finally {
      tool.interrupt();
      tool.join();
    }
    assertEquals("Band - Song\n\nBand - Song\n", text(stdout));
    assertEquals(0, exit.get());
  }

  @Test
  void controlCharactersFromTheTrackReachNeitherTheTerminalNorTheFile() throws IOException {
    Path file = temp.resolve("now-playing.txt");
    // An OSC title, a forged line with the BEL, a C1 CSI, a right-to-left override and a NUL.
    Reading hostile =
        Reading.playing(Track.of("Ba\u001b]0;owned\u0007nd", "So\nng\r\u009b2J\u202e\u0000", "x"));
    Run run = new Run(
        new String[] {"--output", file.toString(), "--format", "{artist}\t{title}"}, hostile);
    assertEquals(0, run.exit, run::toString);
    String clean = "Ba\uFFFD]0;owned\uFFFDnd\tSo\uFFFDng\uFFFD\uFFFD2J\uFFFD\uFFFD";
    assertEquals(clean + "\n", run.out, "the format's own tab is kept");
    assertEquals(clean, Files.readString(file));
  }

  @Test
  void theOutputKeepsTheModeItHadAndANewOneGetsTheProcesssDefault() throws IOException {
    assumeTrue(Platform.posix(), Platform.POSIX_ONLY);
    Path file = temp.resolve("now-playing.txt");
    Files.write(file, "old".getBytes(StandardCharsets.UTF_8));
    for (String mode : Arrays.asList("rw-r-----", "rw-rw-rw-", "r--------")) {
      Files.setPosixFilePermissions(file, PosixFilePermissions.fromString(mode));
      assertEquals(0, new Run(new String[] {"--output", file.toString()}, BAND).exit);
      assertEquals("Band - Song", Files.readString(file));
      assertEquals(mode, PosixFilePermissions.toString(Files.getPosixFilePermissions(file)));
    }
    Path fresh = temp.resolve("fresh.txt");
    assertEquals(0, new Run(new String[] {"--output", fresh.toString()}, BAND).exit);
    Path plain = Files.createFile(temp.resolve("plain"));
    assertEquals(Files.getPosixFilePermissions(plain), Files.getPosixFilePermissions(fresh),
        "a new file has the mode of any new file of this process");
  }

  /** The tool with --watch in a thread of its own, reading what {@code reading} holds. */
  private static Thread watching(String[] args, AtomicReference<Reading> reading, PrintStream out,
      ByteArrayOutputStream err, AtomicInteger exit) {
    Thread tool =
        new Thread(()
                       -> exit.set(NowPlaying.run(args, out,
                           new PrintStream(err, true, StandardCharsets.UTF_8), reading::get)));
    tool.start();
    return tool;
  }

  @Test
  @DisabledOnOs(value = OS.WINDOWS, disabledReason = "Java gives no file identity there")
  void aWriteAfterFileWasReplacedSaysSoLoudly() throws Exception {
    Path file = temp.resolve("now-playing.txt");
    AtomicReference<Reading> reading = new AtomicReference<>(BAND);
    ByteArrayOutputStream err = new ByteArrayOutputStream();
    AtomicInteger exit = new AtomicInteger(-1);
    Thread tool =
        watching(new String[] {"--watch", "--interval", "50", "--output", file.toString()}, reading,
            new PrintStream(new ByteArrayOutputStream(), true, StandardCharsets.UTF_8), err, exit);
    try {
      waitForFile(file, "Band - Song");
      assertFalse(text(err).contains("another program"), text(err));
      // Another file in its place (here the same user's; in a folder that others may change,
      // anyone's).
      Files.delete(file);
      Files.writeString(file, "planted");
      reading.set(Reading.playing(Track.of("Other", "Tune", "")));
      waitForFile(file, "Other - Tune");
      assertTrue(text(err).contains("melvarin: warning: " + file
                     + " is not the file this tool last wrote: another program removed or "
                     + "replaced it"),
          text(err));
    } finally {
      tool.interrupt();
      tool.join();
    }
    assertEquals(0, exit.get());
  }

  @Test
  void aFailedWriteIsTriedAgainAtEachLookUntilItSucceeds() throws Exception {
    Path folder = temp.resolve("not-yet");
    Path file = folder.resolve("now-playing.txt");
    AtomicReference<Reading> reading = new AtomicReference<>(BAND);
    ByteArrayOutputStream err = new ByteArrayOutputStream();
    AtomicInteger exit = new AtomicInteger(-1);
    Thread tool =
        watching(new String[] {"--watch", "--interval", "50", "--output", file.toString()}, reading,
            new PrintStream(new ByteArrayOutputStream(), true, StandardCharsets.UTF_8), err, exit);
    try {
      while (!text(err).contains("cannot write")) Thread.sleep(10);
      Thread.sleep(200);
      assertEquals(1, text(err).split("cannot write", -1).length - 1,
          "a failure is told once, not at each look");
      Files.createDirectory(folder);
      waitForFile(file, "Band - Song");
      assertTrue(tool.isAlive());
    } finally {
      tool.interrupt();
      tool.join();
    }
    assertEquals(0, exit.get());
  }

  /**
   * Readings that differ but give FILE the same text (a song of the same artist under a format
   * of the artist alone; a player that stops, then has a block that cannot be read, both the
   * placeholder): FILE is not written again, so what stands in it stays.
   */
  @Test
  void aChangeThatLeavesTheFilesTextAsItIsDoesNotWriteItAgain() throws Exception {
    Path file = temp.resolve("now-playing.txt");
    AtomicReference<Reading> reading = new AtomicReference<>(BAND);
    AtomicInteger looks = new AtomicInteger();
    AtomicInteger exit = new AtomicInteger(-1);
    Thread tool = new Thread(
        ()
            -> exit.set(NowPlaying.run(new String[] {"--watch", "--interval", "50", "--format",
                                           "{artist}", "--output", file.toString()},
                new PrintStream(new ByteArrayOutputStream(), true, StandardCharsets.UTF_8),
                new PrintStream(new ByteArrayOutputStream(), true, StandardCharsets.UTF_8), () -> {
                  looks.incrementAndGet();
                  return reading.get();
                })));
    tool.start();
    try {
      Reading[][] steps = {{BAND, Reading.playing(Track.of("Band", "Other Song", "Best"))},
          {Reading.NOT_RUNNING, Reading.UNREADABLE}};
      for (Reading[] step : steps) {
        reading.set(step[0]);
        String text = step[0].isPlaying() ? "Band" : "";
        waitForFile(file, text);
        // A mark of the test's own, which a write of the tool would replace.
        Files.write(file, "marked".getBytes(StandardCharsets.UTF_8));
        reading.set(step[1]);
        int seen = looks.get();
        // Three more looks: the tool has handled the new reading.
        while (looks.get() < seen + 3) Thread.sleep(10);
        assertEquals("marked", Files.readString(file), "rewritten for " + step[1]);
      }
      reading.set(Reading.playing(Track.of("Other", "Tune", "")));
      waitForFile(file, "Other");
    } finally {
      tool.interrupt();
      tool.join();
    }
    assertEquals(0, exit.get());
  }

  @Test
  void withAnOutputFileTheWatchOutlivesItsStandardOutput() throws Exception {
    Path file = temp.resolve("now-playing.txt");
    AtomicReference<Reading> reading = new AtomicReference<>(BAND);
    ByteArrayOutputStream err = new ByteArrayOutputStream();
    AtomicInteger exit = new AtomicInteger(-1);
    PrintStream closed = new PrintStream(new java.io.OutputStream() {
      @Override
      public void write(int b) throws IOException {
        throw new IOException("Broken pipe");
      }
    });
    Thread tool =
        watching(new String[] {"--watch", "--interval", "50", "--output", file.toString()}, reading,
            closed, err, exit);
    try {
      waitForFile(file, "Band - Song");
      reading.set(Reading.playing(Track.of("Other", "Tune", "")));
      waitForFile(file, "Other - Tune");
      assertTrue(tool.isAlive(), "the tool goes on keeping the file");
    } finally {
      tool.interrupt();
      tool.join();
    }
    assertEquals(0, exit.get());
    assertTrue(text(err).contains("standard output failed"), err::toString);
  }

  @Test
  void withoutAnOutputFileTheWatchEndsWithItsStandardOutput() throws Exception {
    AtomicReference<Reading> reading = new AtomicReference<>(BAND);
    AtomicInteger exit = new AtomicInteger(-1);
    PrintStream closed = new PrintStream(new java.io.OutputStream() {
      @Override
      public void write(int b) throws IOException {
        throw new IOException("Broken pipe");
      }
    });
    Thread tool = watching(new String[] {"--watch", "--interval", "50"}, reading, closed,
        new ByteArrayOutputStream(), exit);
    tool.join(TimeUnit.SECONDS.toMillis(10));
    assertFalse(tool.isAlive());
    assertEquals(0, exit.get());
  }

  @Test
  void anUnwritableOutputExits74() {
    Run run = new Run(new String[] {"--output", temp.resolve("no/such/folder/f").toString()}, BAND);
    assertEquals(74, run.exit, run::toString);
    assertTrue(run.err.contains("cannot write"), run::toString);
  }

  @Test
  @DisabledOnOs(value = OS.WINDOWS, disabledReason = "POSIX modes make a folder others can change")
  void anOutputWhereOthersCanChangeAFolderIsRefusedUnlessItIsSticky() throws IOException {
    Path open = Files.createDirectory(temp.resolve("open"));
    Files.setPosixFilePermissions(open, PosixFilePermissions.fromString("rwxrwxrwx"));
    // FILE's own folder: after any write FILE could be replaced by a link to what OBS would show.
    Run here = new Run(new String[] {"--output", open.resolve("now.txt").toString()}, BAND);
    assertEquals(73, here.exit, here::toString);
    assertTrue(
        here.err.contains("cannot write " + open.resolve("now.txt") + ": " + open.toRealPath()
            + " may be changed by other users (mode 777): they may replace the files in it;"
            + " keep it in a folder that only you can change, or in one with the sticky bit"),
        here::toString);
    assertFalse(Files.exists(open.resolve("now.txt")), "written where others may replace it");
    // So with --watch, before the first look is written.
    Run watching =
        new Run(new String[] {"--watch", "--output", open.resolve("now.txt").toString()}, BAND);
    assertEquals(73, watching.exit, watching::toString);
    assertFalse(Files.exists(open.resolve("now.txt")), "written where others may replace it");
    // A folder above FILE's: FILE's folder could be swapped for a link.
    Path mine = Files.createDirectory(open.resolve("mine"));
    Run below = new Run(new String[] {"--output", mine.resolve("now.txt").toString()}, BAND);
    assertEquals(73, below.exit, below::toString);
    assertTrue(
        below.err.contains(open.toRealPath() + " may be changed by other users"), below::toString);
    assertFalse(Files.exists(mine.resolve("now.txt")));
    // With the sticky bit, as /tmp, no one else can remove or rename FILE: written, without a word.
    Files.setAttribute(open, "unix:mode", 01777);
    Run sticky = new Run(new String[] {"--output", open.resolve("now.txt").toString()}, BAND);
    assertEquals(0, sticky.exit, sticky::toString);
    assertEquals("", sticky.err, sticky::toString);
    assertEquals("Band - Song", Files.readString(open.resolve("now.txt")));
  }

  static Stream<Arguments> watches() {
    Reading sameArtist = Reading.playing(Track.of("Band", "Other Song", "Best"));
    Reading other = Reading.playing(Track.of("Other", "Tune", ""));
    return Stream.of(
        Arguments.of("a change the format does not show prints nothing",
            new Reading[] {BAND, sameArtist, Reading.NOT_RUNNING, other}, "Band\n\nOther\n", ""),
        Arguments.of("nothing is printed before the first track",
            new Reading[] {Reading.NOT_RUNNING, Reading.UNREADABLE, Reading.NOT_RUNNING, BAND},
            "Band\n", "the player's block cannot be read\n"),
        Arguments.of("an unreadable block after a track is a blank line",
            new Reading[] {BAND, Reading.UNREADABLE, BAND}, "Band\n\nBand\n",
            "the player's block cannot be read\n"));
  }

  @ParameterizedTest(name = "{0}")
  @MethodSource("watches")
  void watchPrintsALineForEachVisibleChange(String name, Reading[] readings, String out, String err)
      throws Exception {
    List<Reading> script = new ArrayList<>(Arrays.asList(readings));
    Supplier<Reading> source = () -> script.size() > 1 ? script.remove(0) : script.get(0);
    ByteArrayOutputStream stdout = new ByteArrayOutputStream();
    ByteArrayOutputStream stderr = new ByteArrayOutputStream();
    AtomicInteger exit = new AtomicInteger(-1);
    Thread tool = new Thread(
        ()
            -> exit.set(
                NowPlaying.run(new String[] {"--watch", "--interval", "50", "--format", "{artist}"},
                    new PrintStream(stdout, true, StandardCharsets.UTF_8),
                    new PrintStream(stderr, true, StandardCharsets.UTF_8), source)));
    tool.start();
    long deadline = System.nanoTime() + TimeUnit.SECONDS.toNanos(60);
    while (!text(stdout).equals(out) && System.nanoTime() < deadline) {
      Thread.sleep(10);
    }
    Thread.sleep(200); // a few more looks, which must print nothing
    tool.interrupt();
    tool.join();
    assertEquals(out, text(stdout));
    assertEquals(err, text(stderr));
    assertEquals(0, exit.get(), "interrupted, the tool ends normally");
  }

  // The jar itself, against the stand-in player.

  private List<String> vmOptions() {
    return Arrays.asList("-Dmelvarin.tmpdir=" + temp.resolve("extract"));
  }

  @Test
  void theJarsExitStatusFollowsThePlayer() throws Exception {
    JavaVm.Result none = JavaVm.tool(vmOptions()).run();
    assertEquals(1, none.exit, none::toString);
    assertEquals("player not running\n", none.err);
    try (StandInPlayer player = StandInPlayer.start("--too-small")) {
      JavaVm.Result unreadable = JavaVm.tool(vmOptions()).run();
      assertEquals(2, unreadable.exit, unreadable::toString);
      assertEquals("the player's block cannot be read\n", unreadable.err);
    }
    try (StandInPlayer player = StandInPlayer.start("--artist", "Band", "--title", "Song",
             "--album", "Best", "--genre", "Rock", "--date", "1999")) {
      JavaVm.Result playing =
          JavaVm.tool(vmOptions(), "--format", "{artist}|{title}|{album}").run();
      assertEquals(0, playing.exit, playing::toString);
      assertEquals("Band|Song|Best\n", playing.out);
    }
    JavaVm.Result usage = JavaVm.tool(vmOptions(), "--format", "{genre}").run();
    assertEquals(64, usage.exit, usage::toString);
    assertTrue(usage.err.contains("{genre}"), usage::toString);
  }

  @Test
  void theApiGivesThePlayersStringsAsTheyAreAndTheToolPrintsThemSafely() throws Exception {
    try (StandInPlayer player = StandInPlayer.start(
             "--artist", "Band\u001b[2J", "--title", "Song\u202e", "--album", "\u0007")) {
      assertEquals(Track.of("Band\u001b[2J", "Song\u202e", "\u0007"), AIMP.read().track().get());
      assertEquals("Band\u001b[2J", AIMP.currentTrack()[0]);
      JavaVm.Result tool = JavaVm.tool(vmOptions(), "--format", "{artist}|{title}|{album}").run();
      assertEquals(0, tool.exit, tool::toString);
      assertEquals("Band\uFFFD[2J|Song\uFFFD|\uFFFD\n", tool.out);
    }
  }

  @Test
  void aimpsOwnMainPrintsThreeLines() throws Exception {
    try (StandInPlayer player =
             StandInPlayer.start("--artist", "Band", "--title", "Song", "--album", "Best")) {
      JavaVm.Result result =
          JavaVm.main(vmOptions(), Arrays.asList(JavaVm.jar()), "melvarin.AIMP").run();
      assertEquals(0, result.exit, result::toString);
      assertEquals("Artist: Band\nTitle:  Song\nAlbum:  Best\n", result.out);
    }
    JavaVm.Result none =
        JavaVm.main(vmOptions(), Arrays.asList(JavaVm.jar()), "melvarin.AIMP").run();
    assertEquals(1, none.exit, none::toString);
  }

  @Test
  void watchFollowsThePlayerAndItsFileIsNeverSeenHalfWritten() throws Exception {
    Path file = temp.resolve("now-playing.txt");
    String placeholder = "nothing is playing just now";
    Path err = temp.resolve("watch.err");
    Process tool =
        JavaVm
            .tool(vmOptions(), "--follow", "--interval", "50", "--output", file.toString(),
                "--placeholder", placeholder, "--format", "{title} by {artist}")
            .start(err);
    BlockingQueue<String> lines = new LinkedBlockingQueue<>();
    Thread lineReader = new Thread(() -> {
      try (BufferedReader out = new BufferedReader(
               new InputStreamReader(tool.getInputStream(), StandardCharsets.UTF_8))) {
        for (String line; (line = out.readLine()) != null;) lines.add(line);
      } catch (IOException e) {
        lines.add("<read failed: " + e + ">");
      }
    });
    lineReader.start();
    // A reader polling the file as fast as it can, as streaming software does.
    Set<String> seen = Collections.synchronizedSet(new LinkedHashSet<>());
    AtomicBoolean reading = new AtomicBoolean(true);
    Thread fileReader = new Thread(() -> {
      while (reading.get()) {
        try {
          seen.add(new String(Files.readAllBytes(file), StandardCharsets.UTF_8));
        } catch (NoSuchFileException e) {
          // Not written yet.
        } catch (IOException e) {
          seen.add("<read failed: " + e + ">");
        }
      }
    });
    fileReader.start();
    List<String> expected = new ArrayList<>();
    try {
      waitForFile(file, placeholder);
      String[][] tracks = {{"Band", "Song"}, {"Other", "Tune"}, {"Third", "Piece"}};
      for (String[] track : tracks) {
        try (
            StandInPlayer player = StandInPlayer.start("--artist", track[0], "--title", track[1])) {
          String line = track[1] + " by " + track[0];
          assertEquals(line, nextLinePast(lines, MID_START));
          expected.add(line);
          waitForFile(file, line);
        }
        assertEquals("", nextLine(lines), "a blank line when the player stops");
        waitForFile(file, placeholder);
      }
      assertEquals(null, lines.poll(300, TimeUnit.MILLISECONDS), "no line without a change");
    } finally {
      reading.set(false);
      fileReader.join();
      tool.destroy();
      tool.waitFor(60, TimeUnit.SECONDS);
      lineReader.join();
    }
    String errors = new String(Files.readAllBytes(err), StandardCharsets.UTF_8);
    assertFalse(JavaVm.hasJniWarning(errors), errors);
    expected.add(placeholder);
    Set<String> allowed = new LinkedHashSet<>(expected);
    // Whole too: the track of a player looked at before it wrote its strings.
    allowed.add(MID_START);
    for (String content : seen) {
      assertTrue(
          allowed.contains(content), () -> "the file held [" + content + "]; allowed: " + allowed);
    }
  }

  /** "{title} by {artist}" of a stand-in player looked at before it wrote its strings. */
  private static final String MID_START = " by ";

  /** The next line but {@code skipped}. */
  private static String nextLinePast(BlockingQueue<String> lines, String skipped)
      throws InterruptedException {
    String line;
    do {
      line = nextLine(lines);
    } while (line.equals(skipped));
    return line;
  }

  private static String nextLine(BlockingQueue<String> lines) throws InterruptedException {
    String line = lines.poll(60, TimeUnit.SECONDS);
    if (line == null) {
      throw new AssertionError("the tool printed no line");
    }
    return line;
  }

  private static void waitForFile(Path file, String content) throws Exception {
    long deadline = System.nanoTime() + TimeUnit.SECONDS.toNanos(60);
    while (System.nanoTime() < deadline) {
      try {
        if (new String(Files.readAllBytes(file), StandardCharsets.UTF_8).equals(content)) {
          return;
        }
      } catch (NoSuchFileException e) {
        // Not yet written.
      }
      Thread.sleep(10);
    }
    throw new AssertionError("the file never held [" + content + "]");
  }
}
