package melvarin.cli.files;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.ByteArrayOutputStream;
import java.io.IOException;
import java.io.OutputStream;
import java.io.PrintStream;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.attribute.PosixFilePermissions;
import java.time.Clock;
import java.time.Duration;
import java.time.Instant;
import java.time.ZoneId;
import java.time.ZoneOffset;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.atomic.AtomicInteger;
import java.util.concurrent.atomic.AtomicReference;
import java.util.function.Supplier;
import melvarin.Reading;
import melvarin.Track;
import melvarin.cli.InProcess;
import melvarin.cli.NowPlayingTest;
import melvarin.cli.text.Template;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.condition.DisabledOnOs;
import org.junit.jupiter.api.condition.OS;
import org.junit.jupiter.api.io.TempDir;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.CsvSource;
import org.junit.jupiter.params.provider.ValueSource;

/** The track history: lines appended as tracks start, with a fake clock and readings handed in. */
class HistoryTest {
  private static final Reading SONG = Reading.playing(Track.of("Band", "Song", "Best"));
  private static final Reading OTHER = Reading.playing(Track.of("Singer", "Other", "Live"));
  private static final String NL = System.lineSeparator();

  @TempDir Path temp;

  /** A clock that moves when told. */
  static final class FakeClock extends Clock {
    Instant now = Instant.parse("2026-12-19T20:04:11Z");

    @Override
    public ZoneId getZone() {
      return ZoneOffset.UTC;
    }

    @Override
    public Clock withZone(ZoneId zone) {
      throw new UnsupportedOperationException();
    }

    @Override
    public Instant instant() {
      return now;
    }

    void advance(Duration duration) {
      now = now.plus(duration);
    }
  }

  private final FakeClock clock = new FakeClock();
  private final ByteArrayOutputStream errors = new ByteArrayOutputStream();
  private final PrintStream err = new PrintStream(errors, true);

  private static String read(Path file) throws IOException {
    return new String(Files.readAllBytes(file), StandardCharsets.UTF_8);
  }

  @Test
  void aLineForEachStartNoneForTheSameTrackReadAgain() throws IOException {
    Path file = temp.resolve("history.txt");
    try (History history = History.open(file, History.DEFAULT_FORMAT, clock, err)) {
      history.record(SONG);
      clock.advance(Duration.ofSeconds(1));
      history.record(SONG); // the same track, read again
      history.record(Reading.UNREADABLE);
      history.record(SONG); // a block that could not be read for a moment: no new start
      clock.advance(Duration.ofSeconds(230));
      history.record(OTHER);
      clock.advance(Duration.ofMinutes(62).minusSeconds(2));
      history.record(Reading.NOT_RUNNING);
      history.record(SONG); // the player started again
      clock.advance(Duration.ofHours(1));
      history.record(OTHER);
    }
    assertEquals("# run of 2026-12-19 20:04:11" + NL + "0:00 Band \u2013 Song" + NL
            + "3:51 Singer \u2013 Other" + NL + "1:05:49 Band \u2013 Song" + NL
            + "2:05:49 Singer \u2013 Other" + NL,
        read(file));
    assertEquals("", errors.toString());
  }

  @Test
  void aSecondRunIsAppendedMarkedWithNothingRewritten() throws IOException {
    Path file = temp.resolve("history.txt");
    // What the file held before, even without a last line break, stays byte for byte.
    byte[] before = "written by hand\u00e9".getBytes(StandardCharsets.UTF_8);
    Files.write(file, before);
    String format = "{date} {time} [{elapsed}] {title} by {artist} ({album}) {{x}";
    try (History history = History.open(file, format, clock, err)) {
      history.record(SONG);
      clock.advance(Duration.ofSeconds(65));
      history.record(OTHER);
    }
    String first = read(file);
    clock.advance(Duration.ofDays(1));
    try (History history = History.open(file, format, clock, err)) {
      history.record(OTHER);
      clock.advance(Duration.ofSeconds(9));
      history.record(SONG);
    }
    String both = read(file);
    assertTrue(both.startsWith(first), both);
    assertEquals("written by hand\u00e9"
            + "# run of 2026-12-19 20:04:11" + NL
            + "2026-12-19 20:04:11 [0:00] Song by Band (Best) {x}" + NL
            + "2026-12-19 20:05:16 [1:05] Other by Singer (Live) {x}" + NL
            + "# run of 2026-12-20 20:05:16" + NL
            + "2026-12-20 20:05:16 [0:00] Other by Singer (Live) {x}" + NL
            + "2026-12-20 20:05:25 [0:09] Song by Band (Best) {x}" + NL,
        both);
  }

  @Test
  void controlCharactersOfTheTrackAreReplacedAsInTheOutputFile() throws IOException {
    Path file = temp.resolve("history.txt");
    Track hostile = Track.of("Band\r\n0:00 Forged \u2013 Line", "\u001b[2JSong\u202e", "Best");
    try (History history = History.open(file, "{elapsed}\t{artist} | {title}", clock, err)) {
      history.record(Reading.playing(hostile));
    }
    String line = "0:00\tBand\ufffd\ufffd0:00 Forged \u2013 Line | \ufffd[2JSong\ufffd";
    assertEquals("# run of 2026-12-19 20:04:11" + NL + line + NL, read(file));
    // The same text as --output gives FILE for that template's track part.
    assertEquals(Template.parse("{artist} | {title}").format(hostile),
        line.substring(line.indexOf('\t') + 1));
  }

  @Test
  void theRecordingSourceRecordsEachReadingItPasses() throws IOException {
    Path file = temp.resolve("history.txt");
    Reading[] readings = {SONG, SONG, OTHER};
    int[] next = {0};
    Supplier<Reading> source = () -> readings[next[0]++];
    try (History history = History.open(file, "{title}", clock, err)) {
      Supplier<Reading> recorded = history.recording(source);
      for (Reading reading : readings) {
        assertEquals(reading, recorded.get());
      }
    }
    assertEquals("# run of 2026-12-19 20:04:11" + NL + "Song" + NL + "Other" + NL, read(file));
  }

  @ParameterizedTest
  @CsvSource(delimiter = '|',
      value = {"{elapsed} {year}|unknown placeholder {year}",
          "{time|unterminated placeholder {time", "'{title}\r'|cannot hold a line break",
          "'{title}\n'|cannot hold a line break"})
  void
  aBadTemplateIsRefused(String format, String message) {
    IllegalArgumentException e =
        assertThrows(IllegalArgumentException.class, () -> History.checkFormat(format));
    assertTrue(e.getMessage().contains(message), e::getMessage);
  }

  @Test
  @DisabledOnOs(value = OS.WINDOWS, disabledReason = "POSIX links")
  void aLinkIsNeitherFollowedNorReplaced() throws IOException {
    Path target = temp.resolve("elsewhere.txt");
    Files.write(target, "theirs".getBytes(StandardCharsets.UTF_8));
    Path link = Files.createSymbolicLink(temp.resolve("history.txt"), target);
    IOException e = assertThrows(
        IOException.class, () -> History.open(link, History.DEFAULT_FORMAT, clock, err).close());
    assertTrue(e.getMessage().contains("not a regular file (a symbolic link)"), e::getMessage);
    assertEquals("theirs", read(target));
    assertTrue(Files.isSymbolicLink(link));
  }

  @Test
  @DisabledOnOs(value = OS.WINDOWS, disabledReason = "POSIX FIFOs")
  void aFifoIsNeverOpened() throws Exception {
    Path fifo = temp.resolve("history.txt");
    Process mkfifo = new ProcessBuilder("mkfifo", fifo.toString()).start();
    assertEquals(0, mkfifo.waitFor());
    // Opening a FIFO to write would wait for a reader for good: the look comes first.
    IOException e = assertThrows(
        IOException.class, () -> History.open(fifo, History.DEFAULT_FORMAT, clock, err).close());
    assertTrue(e.getMessage().contains("not a regular file"), e::getMessage);
  }

  @Test
  @DisabledOnOs(value = OS.WINDOWS, disabledReason = "POSIX modes")
  void aFolderThatOthersCanChangeIsRefused() throws IOException {
    Path shared = Files.createDirectory(temp.resolve("shared"));
    Files.setPosixFilePermissions(shared, PosixFilePermissions.fromString("rwxrwxrwx"));
    IOException e = assertThrows(IOException.class,
        ()
            -> History.open(shared.resolve("history.txt"), History.DEFAULT_FORMAT, clock, err)
                   .close());
    assertTrue(e.getMessage().contains("may be changed by other users"), e::getMessage);
    assertEquals(0, shared.toFile().list().length, "nothing is made there");
  }

  @Test
  @DisabledOnOs(value = OS.WINDOWS, disabledReason = "POSIX owners")
  void anotherUsersFileIsRefused() throws IOException {
    // The tests run as root, who can give a file away.
    org.junit.jupiter.api.Assumptions.assumeTrue(SafeFolder.me() == 0, "needs root");
    Path file = temp.resolve("history.txt");
    Files.write(file, "theirs".getBytes(StandardCharsets.UTF_8));
    Files.setAttribute(file, "unix:uid", 65534);
    IOException e = assertThrows(
        IOException.class, () -> History.open(file, History.DEFAULT_FORMAT, clock, err).close());
    assertTrue(e.getMessage().contains("belongs to another user (uid 65534)"), e::getMessage);
    assertEquals("theirs", read(file));
  }

  /** The tool itself: two runs of it, once each, add to one file. */
  @Test
  void theToolAppendsARunEachTime() throws IOException {
    Path file = temp.resolve("history.txt");
    String[] args = {"--history", file.toString(), "--history-format", "{elapsed} {artist}"};
    for (int run = 0; run < 2; run++) {
      NowPlayingTest.Run done = new NowPlayingTest.Run(args, SONG);
      assertEquals(0, done.exit, done::toString);
      assertEquals("Band - Song\n", done.out);
    }
    String[] lines = read(file).split(NL, -1);
    assertEquals(5, lines.length, read(file));
    for (int i : new int[] {0, 2}) {
      assertTrue(lines[i].matches("# run of \\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d"), lines[i]);
      assertEquals("0:00 Band", lines[i + 1]);
    }
    assertEquals("", lines[4]);
  }

  /** Waits (for at most a minute) until FILE holds a run's header and then {@code lines}. */
  private static void waitFor(Path file, String lines) throws Exception {
    long deadline = System.nanoTime() + TimeUnit.MINUTES.toNanos(1);
    String text = "";
    while (System.nanoTime() < deadline) {
      text = Files.exists(file) ? read(file) : "";
      int end = text.indexOf(NL);
      if (text.startsWith("# run of ") && text.substring(end + NL.length()).equals(lines)) {
        return;
      }
      Thread.sleep(20);
    }
    assertEquals("# run of …" + NL + lines, text);
  }

  /** --watch with --output, and --serve: each look of theirs passes the history. */
  @ParameterizedTest
  @ValueSource(strings = {"--watch --output", "--serve"})
  void theToolFollowingThePlayerAddsEachTrackAsItStarts(String mode) throws Exception {
    Path file = temp.resolve("history.txt");
    Path output = temp.resolve("now-playing.txt");
    String[] args = mode.equals("--serve")
        ? new String[] {"--serve", "127.0.0.1:0", "--no-token", "--interval", "50", "--history",
            file.toString(), "--history-format", "{title}"}
        : new String[] {"--watch", "--interval", "50", "--output", output.toString(), "--history",
            file.toString(), "--history-format", "{title}"};
    AtomicReference<Reading> reading = new AtomicReference<>(SONG);
    AtomicInteger exit = new AtomicInteger(-1);
    ByteArrayOutputStream printed = new ByteArrayOutputStream();
    AtomicInteger looks = new AtomicInteger();
    Supplier<Reading> source = () -> {
      looks.incrementAndGet();
      return reading.get();
    };
    Thread tool =
        new Thread(()
                       -> exit.set(InProcess.run(args,
                           new PrintStream(printed, true, StandardCharsets.UTF_8), err, source)));
    tool.start();
    try {
      waitFor(file, "Song" + NL);
      reading.set(OTHER);
      waitFor(file, "Song" + NL + "Other" + NL);
      reading.set(Reading.NOT_RUNNING);
      // Two looks later the tool has seen the player stop.
      int seen = looks.get();
      while (looks.get() < seen + 2) Thread.sleep(10);
      reading.set(OTHER);
      waitFor(file, "Song" + NL + "Other" + NL + "Other" + NL);
    } finally {
      tool.interrupt();
      tool.join();
    }
    assertEquals(0, exit.get(), errors::toString);
    if (mode.equals("--watch --output")) {
      assertEquals("Singer - Other", read(output));
    }
  }

  @Test
  void theToolTellsOfAHistoryItCannotOpen() throws IOException {
    Path folder = Files.createDirectory(temp.resolve("history.txt"));
    NowPlayingTest.Run done =
        new NowPlayingTest.Run(new String[] {"--history", folder.toString()}, SONG);
    assertEquals(74, done.exit, done::toString);
    assertTrue(done.err.startsWith("melvarin: --history: cannot open "), done::toString);
    NowPlayingTest.Run lone =
        new NowPlayingTest.Run(new String[] {"--history-format", "{title}"}, SONG);
    assertEquals(64, lone.exit, lone::toString);
    assertTrue(lone.err.contains("--history-format goes with --history"), lone::toString);
  }

  /** Runs a command; its exit status, its output ahead of the status in the message. */
  private static int run(String... command) throws IOException, InterruptedException {
    Process process = new ProcessBuilder(command).redirectErrorStream(true).start();
    process.getOutputStream().close();
    process.getInputStream().transferTo(OutputStream.nullOutputStream());
    return process.waitFor(60, TimeUnit.SECONDS) ? process.exitValue() : -1;
  }

  /**
   * A line that meets a full disk: on a small file system filled up (a tmpfs, as root), a track's
   * line fits only in part. The partial bytes are cut back and the message says the line is lost;
   * once room is made again, the next track's line starts on a line of its own, and every line in
   * the file is whole.
   */
  @Test
  @DisabledOnOs(OS.WINDOWS)
  void aLineThatMeetsAFullDiskIsCutBackAndTheNextStartsOnItsOwn() throws Exception {
    Path disk = Files.createDirectory(temp.resolve("disk"));
    org.junit.jupiter.api.Assumptions.assumeTrue(
        run("mount", "-t", "tmpfs", "-o", "size=64k,mode=0700", "melvarin-test", disk.toString())
            == 0,
        "mounting a small file system needs root and leave to mount (CAP_SYS_ADMIN)");
    try {
      Path file = disk.resolve("history.txt");
      // A first page nearly full of whole lines, so that a long line crosses into the next page.
      StringBuilder head = new StringBuilder();
      while (head.length() < 4000) {
        head.append("00:00 earlier - track").append(NL);
      }
      Files.write(file, head.toString().getBytes(StandardCharsets.UTF_8));
      long size = Files.size(file);
      // Everything else taken.
      Path filler = disk.resolve("filler");
      try (java.io.OutputStream out = Files.newOutputStream(filler)) {
        byte[] page = new byte[4096];
        while (true) {
          out.write(page);
          out.flush();
        }
      } catch (IOException full) {
        // The file system is full.
      }
      String long200 = "Title ".repeat(40);
      Reading longSong = Reading.playing(Track.of("Band", long200, "Best"));
      try (History history = History.open(file, "{artist} \u2013 {title}", clock, err)) {
        history.record(longSong);
        assertEquals(size, Files.size(file), "the partial line is cut back");
        String told = errors.toString(StandardCharsets.UTF_8);
        assertTrue(told.contains("cannot add to " + file)
                && told.contains("the line of this track is lost"),
            told);
        assertTrue(told.contains("cut off"), told);
        Files.delete(filler);
        clock.advance(Duration.ofSeconds(30));
        history.record(SONG);
      }
      String text = read(file);
      assertTrue(text.startsWith(head.toString()), "the earlier lines are as they were");
      String added = text.substring(head.length());
      assertTrue(added.endsWith("Band \u2013 Song" + NL), added);
      for (String line : text.split(NL, -1)) {
        assertTrue(line.isEmpty() || line.startsWith("00:00 earlier") || line.startsWith("# run of")
                || line.equals("Band \u2013 Song"),
            () -> "a torn line [" + line + "] in " + text);
      }
    } finally {
      run("umount", disk.toString());
    }
  }
}
