package melvarin.cli.command;

import java.io.IOException;
import java.io.PrintStream;
import java.nio.file.Files;
import java.nio.file.LinkOption;
import java.nio.file.Path;
import java.time.Duration;
import java.util.Arrays;
import java.util.Map;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.TimeUnit;
import java.util.function.Supplier;
import melvarin.Reading;
import melvarin.cli.files.AtomicFile;
import melvarin.cli.overlay.Looks;

/**
 * --watch: follows the player until interrupted, printing a line (or a line of JSON) on each
 * visible change and keeping FILE, or until standard output fails when there is no FILE to keep.
 */
public final class WatchMode {
  /** How long an interrupted --watch waits for the watcher to finish a write. */
  static final Duration CLOSE_WAIT = Duration.ofSeconds(5);

  private WatchMode() {}

  /**
   * Prints and writes what changes; the listener of the looks. A write of FILE that failed is
   * tried again at every look at the player ({@link #retry()}) until it succeeds. Its ending
   * ({@link #end()}) writes the placeholder and makes it write no more: the looks' thread and
   * the ending's take turns on it.
   */
  private static final class Follower {
    private final CommandLine.Options options;
    private final PrintStream out;
    private final PrintStream err;
    private final CountDownLatch outputClosed = new CountDownLatch(1);
    private String lastLine;
    private String lastFileText;
    /** The text FILE should hold but does not, after a failed write; null when it does. */
    private String pendingFileText;
    private String lastWriteError;
    /** The identity of the file that the last write made, where the system gives one. */
    private Object written;
    /** Set by {@link #end()}: FILE holds the placeholder and is written no more. */
    private boolean ended;

    Follower(CommandLine.Options options, PrintStream out, PrintStream err) {
      this.options = options;
      this.out = out;
      this.err = err;
    }

    synchronized void changed(Reading reading) {
      if (ended) {
        return;
      }
      if (options.json) {
        ReadingOutput.printJson(out, reading);
        if (out.checkError()) {
          outputClosed.countDown();
        }
        return;
      }
      String line = ReadingOutput.line(options, reading);
      // A blank line only when something was printed before it: the player stopped.
      if (!line.equals(lastLine) && !(lastLine == null && line.isEmpty())
          && outputClosed.getCount() != 0) {
        out.println(line);
        out.flush();
        if (out.checkError()) {
          // With FILE to keep, the tool goes on without its standard output.
          if (options.output != null) {
            err.println("melvarin: standard output failed; still keeping " + options.output);
          }
          outputClosed.countDown();
        }
      }
      lastLine = line;
      if (reading.outcome() == Reading.Outcome.UNREADABLE) {
        err.println(ReadingOutput.UNREADABLE_MESSAGE);
      }
      if (options.output != null) {
        String text = ReadingOutput.fileText(options, reading);
        if (!text.equals(lastFileText) || pendingFileText != null) {
          pendingFileText = text;
          write();
        }
      }
    }

    /** Writes FILE if its last write failed. */
    synchronized void retry() {
      if (!ended) {
        write();
      }
    }

    /**
     * The tool ends: FILE gets what it gets when the player stops, the placeholder (unless it
     * holds it already), and is written no more.
     */
    synchronized void end() {
      if (ended) {
        return;
      }
      ended = true;
      if (options.output != null
          && (!options.placeholder.equals(lastFileText) || pendingFileText != null)) {
        pendingFileText = options.placeholder;
        write();
      }
    }

    /**
     * Writes FILE if its last write failed; tells of each new failure once. Each write first
     * checks that FILE is still the file that the last one made, and says so loudly when it is
     * not (another program removed or replaced it).
     */
    private void write() {
      if (pendingFileText == null) {
        return;
      }
      if (written != null && !written.equals(fileKey(options.output))) {
        err.println("melvarin: warning: " + options.output
            + " is not the file this tool last wrote: another program removed or replaced it");
      }
      try {
        AtomicFile.write(options.output, pendingFileText);
        written = fileKey(options.output);
        lastFileText = pendingFileText;
        pendingFileText = null;
        if (lastWriteError != null) {
          err.println("melvarin: wrote " + options.output + " again");
          lastWriteError = null;
        }
      } catch (IOException e) {
        String error = "melvarin: cannot write " + options.output + ": " + e;
        if (!error.equals(lastWriteError)) {
          err.println(error + " (trying again at each look)");
          lastWriteError = error;
        }
      }
    }
  }

  /**
   * The identity of FILE if it is a regular file (not a link) and the system gives one: its
   * device, inode, owner and change time (an inode freed and taken again by another file has
   * another change time). Null where there is no such file, or no POSIX view of it.
   */
  private static Object fileKey(Path file) {
    try {
      Map<String, Object> attributes =
          Files.readAttributes(file, "unix:dev,ino,uid,ctime,mode", LinkOption.NOFOLLOW_LINKS);
      if (((Integer) attributes.get("mode") & S_IFMT) != S_IFREG) {
        return null;
      }
      return Arrays.asList(attributes.get("dev"), attributes.get("ino"), attributes.get("uid"),
          attributes.get("ctime").toString());
    } catch (IOException | RuntimeException e) {
      return null;
    }
  }

  private static final int S_IFMT = 0170000;
  private static final int S_IFREG = 0100000;

  /**
   * Follows the player until interrupted (or until standard output fails, without FILE); at the
   * VM's shutdown (the ending handed to {@code atShutdown}) FILE gets the placeholder. Interrupted,
   * it leaves FILE as it is, for the program that runs it to decide.
   */
  public static ExitStatus run(CommandLine.Options options, Reading first, PrintStream out,
      PrintStream err, Supplier<Reading> source, Ending.AtShutdown atShutdown) {
    Follower follower = new Follower(options, out, err);
    // Each look first retries a write that failed. What --watch prints is seen: the looks slow
    // down only while the player is not running.
    Looks looks =
        new Looks(new FirstThenSource(first, source, follower::retry), options.intervalMillis, err);
    CountDownLatch closed = new CountDownLatch(1);
    Thread watcher = new Thread(() -> {
      do {
        Reading changed = looks.look();
        if (changed != null && closed.getCount() != 0) {
          try {
            follower.changed(changed);
          } catch (RuntimeException | Error error) {
            error.printStackTrace(err);
          }
        }
      } while (!await(closed, looks.delayMillis(true)));
    }, "melvarin-watcher");
    watcher.setDaemon(true);
    watcher.start();
    Ending ending = new Ending(() -> {
      // The look under way ends first; should it hang, the follower's turns keep its write and
      // the ending's apart, and the follower writes no more after the ending's.
      stop(closed, watcher, Ending.WATCHER_WAIT);
      follower.end();
    });
    atShutdown.add(ending);
    boolean interrupted = false;
    try {
      if (options.output == null) {
        follower.outputClosed.await();
      } else {
        new CountDownLatch(1).await();
      }
    } catch (InterruptedException e) {
      interrupted = true;
    } finally {
      // A write under way is finished before the tool ends.
      if (!stop(closed, watcher, CLOSE_WAIT)) {
        interrupted = true;
      }
      if (interrupted) {
        Thread.currentThread().interrupt();
      }
    }
    return ExitStatus.OK;
  }

  /**
   * Ends the looks and waits at most {@code timeout} for their thread; false if the wait was
   * interrupted.
   */
  private static boolean stop(CountDownLatch closed, Thread watcher, Duration timeout) {
    closed.countDown();
    try {
      watcher.join(timeout.toMillis());
      return true;
    } catch (InterruptedException e) {
      return false;
    }
  }

  /** Waits {@code millis} for {@code closed}; true once it is. Interrupts do not end the wait. */
  private static boolean await(CountDownLatch closed, long millis) {
    try {
      return closed.await(millis, TimeUnit.MILLISECONDS);
    } catch (InterruptedException e) {
      return closed.getCount() == 0;
    }
  }
}
