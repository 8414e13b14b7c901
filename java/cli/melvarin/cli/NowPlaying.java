package melvarin.cli;

import java.io.IOException;
import java.io.PrintStream;
import java.nio.file.Path;
import java.time.Clock;
import java.util.function.Supplier;
import melvarin.AIMP;
import melvarin.Reading;

/**
 * The command-line tool ({@code java -jar melvarin-cli.jar}): reads its command line ({@link
 * CommandLine}), takes the first reading and runs the mode asked for ({@link OnceMode}, {@link
 * WatchMode}, {@link ServeMode}). See {@link CommandLine#USAGE}.
 */
public final class NowPlaying {
  private NowPlaying() {}

  /**
   * Runs the tool and exits the VM with its status.
   *
   * @param args the options, as {@code --help} lists them
   */
  public static void main(String[] args) {
    System.exit(run(WindowsCommandLine.args(args), StandardOutput.open(), System.err, AIMP::read));
  }

  /**
   * Runs the tool.
   *
   * @param source the player's readings
   * @return the exit status
   */
  static int run(String[] args, PrintStream out, PrintStream err, Supplier<Reading> source) {
    return status(args, out, err, source).code;
  }

  private static ExitStatus status(
      String[] args, PrintStream out, PrintStream err, Supplier<Reading> source) {
    CommandLine.Options options;
    try {
      options = CommandLine.parse(args);
    } catch (CommandLine.UsageError e) {
      err.println("melvarin: " + e.getMessage());
      err.println("Try 'java -jar " + Main.JAR + " --help' for more information.");
      return ExitStatus.USAGE;
    }
    if (options.help) {
      out.print(CommandLine.USAGE);
      return ExitStatus.OK;
    }
    if (options.version) {
      out.println("melvarin " + Version.NUMBER);
      return ExitStatus.OK;
    }
    Reading first;
    try {
      first = source.get();
    } catch (LinkageError e) {
      err.println("melvarin: " + e.getMessage());
      return ExitStatus.NO_LIBRARY;
    }
    History history = null;
    if (options.history != null) {
      try {
        history =
            History.open(options.history, options.historyFormat, Clock.systemDefaultZone(), err);
      } catch (IOException e) {
        err.println("melvarin: --history: cannot open " + options.history + ": " + e.getMessage());
        return ExitStatus.CANNOT_WRITE;
      }
      history.record(first);
      source = history.recording(source);
    }
    try {
      return runMode(options, first, out, err, source);
    } finally {
      if (history != null) {
        try {
          history.close();
        } catch (IOException e) {
          err.println("melvarin: --history: " + e);
        }
      }
    }
  }

  private static ExitStatus runMode(CommandLine.Options options, Reading first, PrintStream out,
      PrintStream err, Supplier<Reading> source) {
    if (options.servePort >= 0) {
      return ServeMode.run(options, first, out, err, source);
    }
    if (options.output != null) {
      warnOfSharedFolder(options.output, err);
    }
    return options.watch ? WatchMode.run(options, first, out, err, source)
                         : OnceMode.run(options, first, out, err);
  }

  /** Tells once that others may replace FILE, when its folder is one that they can change. */
  private static void warnOfSharedFolder(Path output, PrintStream err) {
    try {
      Path parent = output.toAbsolutePath().getParent();
      String warning = SafeFolder.sharedWarning(SafeFolder.resolve(parent, true));
      if (warning != null) {
        err.println("melvarin: warning: " + warning);
      }
    } catch (IOException e) {
      // The first write tells of it.
    }
  }
}
