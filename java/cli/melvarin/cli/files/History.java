package melvarin.cli.files;

import java.io.Closeable;
import java.io.IOException;
import java.io.PrintStream;
import java.nio.ByteBuffer;
import java.nio.channels.SeekableByteChannel;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.LinkOption;
import java.nio.file.NoSuchFileException;
import java.nio.file.Path;
import java.nio.file.StandardOpenOption;
import java.nio.file.attribute.BasicFileAttributes;
import java.time.Clock;
import java.time.Duration;
import java.time.Instant;
import java.time.ZonedDateTime;
import java.time.format.DateTimeFormatter;
import java.util.Objects;
import java.util.function.Supplier;
import melvarin.Reading;
import melvarin.Track;
import melvarin.cli.text.SafeText;
import melvarin.cli.text.Template;

/**
 * The track history ({@code --history FILE}): one line for each track as it starts, appended to
 * FILE and never rewriting what it holds. A run's first line is preceded by a line that marks the
 * run ({@code # run of 2026-12-19 20:04:11}), and each track's line is made from a template that
 * knows, besides the track's strings, the time of day it started ({@code {time}}, {@code {date}})
 * and the time since the run's first track ({@code {elapsed}}: {@code 0:00}, {@code 3:51}, {@code
 * 1:02:09}), the form that video sites read as chapters. The track's strings are made safe as in
 * every other output of the tool ({@link SafeText}); the template's own text is kept as written,
 * but may hold no line break.
 *
 * <p>FILE is opened once, to append, without following a link, in a folder that only this user
 * (or root) can change ({@link SafeFolder#resolve}): an existing FILE must be a regular file of
 * this user's, and what is not one (a link, a FIFO, a device) is never opened.
 */
public final class History implements Closeable {
  /** The line of each track: its start in the run, then the track. */
  public static final String DEFAULT_FORMAT = "{elapsed} {artist} \u2013 {title}";

  private static final DateTimeFormatter TIME = DateTimeFormatter.ofPattern("HH:mm:ss");
  private static final DateTimeFormatter DATE = DateTimeFormatter.ofPattern("yyyy-MM-dd");

  private final Path file;
  private final String format;
  private final Clock clock;
  private final PrintStream err;
  private final SeekableByteChannel out;
  /** When the run's first track started; null before it. */
  private Instant firstStart;
  /** The track of the last line, while it plays; null when none plays. */
  private Track last;
  private String lastError;
  /** Whether the file may end inside a line: a failed write left part of one that stayed. */
  private boolean torn;

  private History(Path file, String format, Clock clock, PrintStream err, SeekableByteChannel out) {
    this.file = file;
    this.format = format;
    this.clock = clock;
    this.err = err;
    this.out = out;
  }

  /**
   * Checks a line's template.
   *
   * @throws IllegalArgumentException naming what is wrong with it
   */
  public static void checkFormat(String format) {
    for (int i = 0; i < format.length(); i++) {
      if (format.charAt(i) == '\n' || format.charAt(i) == '\r') {
        throw new IllegalArgumentException("a line of the history cannot hold a line break");
      }
    }
    try {
      Template.parse(fill(format, "", "", ""));
    } catch (IllegalArgumentException e) {
      throw new IllegalArgumentException(
          e.getMessage() + "; a line of the history also knows {time}, {date} and {elapsed}");
    }
  }

  /** {@code format} with {@code {time}}, {@code {date}} and {@code {elapsed}} filled in. */
  private static String fill(String format, String time, String date, String elapsed) {
    StringBuilder text = new StringBuilder();
    for (int i = 0; i < format.length();) {
      if (format.startsWith("{{", i)) {
        text.append("{{");
        i += 2;
      } else if (format.startsWith("{time}", i)) {
        text.append(time);
        i += "{time}".length();
      } else if (format.startsWith("{date}", i)) {
        text.append(date);
        i += "{date}".length();
      } else if (format.startsWith("{elapsed}", i)) {
        text.append(elapsed);
        i += "{elapsed}".length();
      } else {
        text.append(format.charAt(i));
        i++;
      }
    }
    return text.toString();
  }

  /** {@code 0:00}, {@code 59:59}, {@code 1:00:00}: as video sites write a chapter's start. */
  static String elapsed(Duration duration) {
    long seconds = Math.max(0, duration.getSeconds());
    long hours = seconds / 3600;
    long minutes = seconds / 60 % 60;
    return hours > 0 ? String.format("%d:%02d:%02d", hours, minutes, seconds % 60)
                     : String.format("%d:%02d", minutes, seconds % 60);
  }

  /**
   * Opens FILE to append to it, making it when it does not exist (with the mode that the process
   * gives new files).
   *
   * @param format a line's template, as {@link #checkFormat} takes it
   * @param err where a failed write is told of, once for each new failure
   * @throws IOException when FILE's folder can be changed by others, or FILE is not a regular
   *     file of this user's, or cannot be opened
   */
  public static History open(Path file, String format, Clock clock, PrintStream err)
      throws IOException {
    checkFormat(format);
    Path absolute = file.toAbsolutePath();
    // Others cannot change this folder: the name cannot be replaced between the look and the open.
    Path folder = SafeFolder.resolve(absolute.getParent(), false);
    Path real = folder.resolve(absolute.getFileName());
    BasicFileAttributes before = attributes(real);
    if (before != null) {
      checkOwnRegularFile(file, real, before);
    }
    SeekableByteChannel out = Files.newByteChannel(real, StandardOpenOption.CREATE,
        StandardOpenOption.APPEND, StandardOpenOption.WRITE, LinkOption.NOFOLLOW_LINKS);
    boolean kept = false;
    try {
      BasicFileAttributes after = attributes(real);
      if (after == null || !after.isRegularFile()
          || (before != null && !Objects.equals(before.fileKey(), after.fileKey()))) {
        throw new IOException(file + " was replaced while it was opened");
      }
      if (before == null) {
        checkOwnRegularFile(file, real, after);
      }
      kept = true;
      return new History(file, format, clock, err, out);
    } finally {
      if (!kept) {
        out.close();
      }
    }
  }

  private static BasicFileAttributes attributes(Path path) throws IOException {
    try {
      return Files.readAttributes(path, BasicFileAttributes.class, LinkOption.NOFOLLOW_LINKS);
    } catch (NoSuchFileException e) {
      return null;
    }
  }

  private static void checkOwnRegularFile(Path file, Path real, BasicFileAttributes attributes)
      throws IOException {
    if (!attributes.isRegularFile() || attributes.isSymbolicLink()) {
      throw new IOException(file + " is not a regular file (" + SafeFolder.kind(attributes)
          + "): nothing is appended to it");
    }
    SafeFolder.checkOwnFile(file, real);
  }

  /**
   * Takes a reading: a track that was not playing at the last reading gets a line. The same
   * track read again gets none, nor does it after a reading of a block that could not be read;
   * after the player stopped, it is a new start.
   */
  public synchronized void record(Reading reading) {
    if (reading.outcome() == Reading.Outcome.NOT_RUNNING) {
      last = null;
      return;
    }
    if (!reading.isPlaying() || reading.track().get().equals(last)) {
      return;
    }
    last = reading.track().get();
    Instant now = clock.instant();
    ZonedDateTime start = now.atZone(clock.getZone());
    StringBuilder lines = new StringBuilder();
    if (firstStart == null) {
      firstStart = now;
      lines.append("# run of ")
          .append(DATE.format(start))
          .append(' ')
          .append(TIME.format(start))
          .append(System.lineSeparator());
    }
    String line = fill(
        format, TIME.format(start), DATE.format(start), elapsed(Duration.between(firstStart, now)));
    lines.append(Template.parse(line).format(last)).append(System.lineSeparator());
    if (torn) {
      // What a failed write left of its line ends here; this track's line starts on its own.
      lines.insert(0, System.lineSeparator());
    }
    long before = -1;
    try {
      before = out.size();
      ByteBuffer bytes = ByteBuffer.wrap(lines.toString().getBytes(StandardCharsets.UTF_8));
      while (bytes.hasRemaining()) out.write(bytes);
      torn = false;
      if (lastError != null) {
        err.println("melvarin: wrote to " + file + " again");
        lastError = null;
      }
    } catch (IOException e) {
      String error = "melvarin: cannot add to " + file + ": " + e;
      String lost = "the line of this track is lost";
      if (cutBack(before)) {
        lost += "; what was written of it is cut off, so the file ends with a whole line";
      } else if (before >= 0) {
        torn = true;
        lost += "; part of it may stay in the file, and the next line starts on a line of its own";
      }
      if (!error.equals(lastError)) {
        err.println(error + " (" + lost + ")");
        lastError = error;
      }
    }
  }

  /** Cuts the file back to {@code size}, what it held before a failed write; false if not. */
  private boolean cutBack(long size) {
    if (size < 0) {
      return false;
    }
    try {
      if (out.size() > size) {
        out.truncate(size);
      }
      return out.size() == size;
    } catch (IOException | RuntimeException e) {
      return false;
    }
  }

  /** {@code source}, each of whose readings is {@linkplain #record recorded} first. */
  public Supplier<Reading> recording(Supplier<Reading> source) {
    return () -> {
      Reading reading = source.get();
      record(reading);
      return reading;
    };
  }

  @Override
  public synchronized void close() throws IOException {
    out.close();
  }
}
