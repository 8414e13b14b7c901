package melvarin;

import java.io.IOException;
import java.io.PrintStream;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.time.Duration;
import java.util.concurrent.CountDownLatch;
import java.util.function.Supplier;

/**
 * The command-line tool of the jar ({@code java -jar melvarin.jar}): prints the track that the
 * player is playing, once or on each change, and can keep a file holding it for streaming
 * software. See {@link #USAGE}.
 */
public final class NowPlaying {
  static final int EXIT_OK = 0;
  static final int EXIT_NOT_RUNNING = 1;
  static final int EXIT_UNREADABLE = 2;
  static final int EXIT_USAGE = 64;
  static final int EXIT_NO_LIBRARY = 69;
  static final int EXIT_CANNOT_WRITE = 74;

  static final String DEFAULT_FORMAT = "{artist} - {title}";
  static final long DEFAULT_INTERVAL_MILLIS = 1000;
  static final long MIN_INTERVAL_MILLIS = 50;

  /** How long an interrupted --watch waits for the watcher to finish a write. */
  static final Duration CLOSE_WAIT = Duration.ofSeconds(5);

  static final String NOT_RUNNING_MESSAGE = "player not running";
  static final String UNREADABLE_MESSAGE = "the player's block cannot be read";

  static final String USAGE = "usage: java -jar melvarin.jar [options]\n"
      + "Prints the track that the AIMP player is playing.\n"
      + "\n"
      + "  --format TEMPLATE   how to print it (default \"" + DEFAULT_FORMAT + "\"): {artist},\n"
      + "                      {title} and {album} stand for the track's strings, {{ for a {\n"
      + "  --watch, --follow   keep running and print a line on each change, a blank line\n"
      + "                      when the player stops, until interrupted\n"
      + "  --interval MS       how often --watch looks at the player (default "
      + DEFAULT_INTERVAL_MILLIS + ", at least " + MIN_INTERVAL_MILLIS + ")\n"
      + "  --output FILE       keep FILE holding the formatted track (UTF-8, replaced in one\n"
      + "                      step), or the placeholder when nothing plays; a failed write\n"
      + "                      is tried again at each look\n"
      + "  --placeholder TEXT  what FILE holds when nothing plays (default: nothing)\n"
      + "  --help              show this text\n"
      + "  --version           show the version\n"
      + "\n"
      + "Exit status: 0 a track was printed, 1 the player is not running, 2 its block cannot\n"
      + "be read, 64 a usage error, 69 the native library cannot be loaded, 74 FILE cannot be\n"
      + "written.\n";

  private NowPlaying() {}

  public static void main(String[] args) {
    System.exit(run(args, System.out, System.err, AIMP::read));
  }

  /** What the command line asks for. */
  static final class Options {
    Template template = Template.parse(DEFAULT_FORMAT);
    boolean watch;
    long intervalMillis = DEFAULT_INTERVAL_MILLIS;
    Path output;
    String placeholder = "";
    boolean help;
    boolean version;
  }

  /** A command line that cannot be followed. */
  static final class UsageError extends Exception {
    private static final long serialVersionUID = 1L;

    UsageError(String message) {
      super(message);
    }
  }

  static Options parse(String[] args) throws UsageError {
    Options options = new Options();
    for (int i = 0; i < args.length; i++) {
      String arg = args[i];
      String value = null;
      int equals = arg.indexOf('=');
      if (arg.startsWith("--") && equals > 0) {
        value = arg.substring(equals + 1);
        arg = arg.substring(0, equals);
      }
      switch (arg) {
        case "--help":
        case "-h":
          options.help = true;
          break;
        case "--version":
          options.version = true;
          break;
        case "--watch":
        case "--follow":
          options.watch = true;
          break;
        case "--format":
        case "--interval":
        case "--output":
        case "--placeholder":
          if (value == null) {
            if (i + 1 == args.length) {
              throw new UsageError(arg + " needs a value");
            }
            value = args[++i];
          }
          setValue(options, arg, value);
          continue;
        default:
          throw new UsageError(
              arg.startsWith("-") ? "unknown option " + arg : "unexpected argument " + arg);
      }
      if (value != null) {
        throw new UsageError(arg + " takes no value");
      }
    }
    return options;
  }

  private static void setValue(Options options, String option, String value) throws UsageError {
    switch (option) {
      case "--format":
        try {
          options.template = Template.parse(value);
        } catch (IllegalArgumentException e) {
          throw new UsageError("--format: " + e.getMessage());
        }
        break;
      case "--interval":
        long millis;
        try {
          millis = Long.parseLong(value);
        } catch (NumberFormatException e) {
          throw new UsageError("--interval: not a number of milliseconds: " + value);
        }
        if (millis < MIN_INTERVAL_MILLIS) {
          throw new UsageError("--interval: at least " + MIN_INTERVAL_MILLIS + " ms, not " + value);
        }
        options.intervalMillis = millis;
        break;
      case "--output":
        if (value.isEmpty()) {
          throw new UsageError("--output: the file name is empty");
        }
        try {
          options.output = Paths.get(value);
        } catch (RuntimeException e) {
          throw new UsageError("--output: not a file name: " + value);
        }
        break;
      default:
        options.placeholder = value;
        break;
    }
  }

  /**
   * Runs the tool.
   *
   * @param source the player's readings
   * @return the exit status
   */
  static int run(String[] args, PrintStream out, PrintStream err, Supplier<Reading> source) {
    Options options;
    try {
      options = parse(args);
    } catch (UsageError e) {
      err.println("melvarin: " + e.getMessage());
      err.println("Try 'java -jar melvarin.jar --help' for more information.");
      return EXIT_USAGE;
    }
    if (options.help) {
      out.print(USAGE);
      return EXIT_OK;
    }
    if (options.version) {
      out.println("melvarin " + Version.NUMBER);
      return EXIT_OK;
    }
    Reading first;
    try {
      first = source.get();
    } catch (LinkageError e) {
      err.println("melvarin: " + e.getMessage());
      return EXIT_NO_LIBRARY;
    }
    return options.watch ? watch(options, first, out, err, source) : once(options, first, out, err);
  }

  private static int once(Options options, Reading reading, PrintStream out, PrintStream err) {
    if (options.output != null) {
      try {
        AtomicFile.write(options.output, fileText(options, reading));
      } catch (IOException e) {
        err.println("melvarin: cannot write " + options.output + ": " + e);
        return EXIT_CANNOT_WRITE;
      }
    }
    switch (reading.outcome()) {
      case PLAYING:
        out.println(options.template.format(reading.track().get()));
        return EXIT_OK;
      case UNREADABLE:
        err.println(UNREADABLE_MESSAGE);
        return EXIT_UNREADABLE;
      default:
        err.println(NOT_RUNNING_MESSAGE);
        return EXIT_NOT_RUNNING;
    }
  }

  private static String fileText(Options options, Reading reading) {
    return reading.isPlaying() ? options.template.format(reading.track().get())
                               : options.placeholder;
  }

  /**
   * Prints and writes what changes; the listener of the watcher. A write of FILE that failed is
   * tried again at every look at the player ({@link #retry()}) until it succeeds.
   */
  private static final class Follower implements Watcher.Listener {
    private final Options options;
    private final PrintStream out;
    private final PrintStream err;
    private final CountDownLatch outputClosed = new CountDownLatch(1);
    private String lastLine;
    private String lastFileText;
    /** The text FILE should hold but does not, after a failed write; null when it does. */
    private String pendingFileText;
    private String lastWriteError;

    Follower(Options options, PrintStream out, PrintStream err) {
      this.options = options;
      this.out = out;
      this.err = err;
    }

    @Override
    public void changed(Reading reading) {
      String line = reading.isPlaying() ? options.template.format(reading.track().get()) : "";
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
        err.println(UNREADABLE_MESSAGE);
      }
      if (options.output != null) {
        String text = fileText(options, reading);
        if (!text.equals(lastFileText) || pendingFileText != null) {
          pendingFileText = text;
          retry();
        }
      }
    }

    /** Writes FILE if its last write failed; tells of each new failure once. */
    void retry() {
      if (pendingFileText == null) {
        return;
      }
      try {
        AtomicFile.write(options.output, pendingFileText);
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
   * Follows the player until interrupted, or until standard output fails when there is no FILE
   * to keep.
   */
  private static int watch(
      Options options, Reading first, PrintStream out, PrintStream err, Supplier<Reading> source) {
    Follower follower = new Follower(options, out, err);
    Reading[] pending = {first};
    Supplier<Reading> readings = () -> {
      // Each look first retries a write that failed.
      follower.retry();
      Reading reading = pending[0];
      if (reading == null) {
        return source.get();
      }
      pending[0] = null;
      return reading;
    };
    Watcher watcher = Watcher.start(
        readings, follower, options.intervalMillis, error -> error.printStackTrace(err));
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
      watcher.close(CLOSE_WAIT);
      if (interrupted) {
        Thread.currentThread().interrupt();
      }
    }
    return EXIT_OK;
  }
}
