package melvarin.cli;

import java.io.IOException;
import java.io.PrintStream;
import java.nio.file.Path;
import java.time.Clock;
import java.util.function.Supplier;
import melvarin.AIMP;
import melvarin.Reading;
import melvarin.cli.command.CommandLine;
import melvarin.cli.command.Ending;
import melvarin.cli.command.ExitStatus;
import melvarin.cli.command.OnceMode;
import melvarin.cli.command.ServeMode;
import melvarin.cli.command.StandardOutput;
import melvarin.cli.command.Version;
import melvarin.cli.command.WatchMode;
import melvarin.cli.command.WindowsCommandLine;
import melvarin.cli.files.AtomicFile;
import melvarin.cli.files.History;
import melvarin.cli.files.SafeFolder;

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
    System.exit(run(WindowsCommandLine.args(args), StandardOutput.open(), System.err, AIMP::read,
        Ending.AtShutdown.VM));
  }

  /**
   * Runs the tool.
   *
   * @param source the player's readings
   * @return the exit status
   */
  static int run(String[] args, PrintStream out, PrintStream err, Supplier<Reading> source) {
    return run(args, out, err, source, Ending.AtShutdown.NONE);
  }

  /**
   * Runs the tool, handing a following mode's ending to {@code atShutdown}.
   *
   * @return the exit status
   */
  static int run(String[] args, PrintStream out, PrintStream err, Supplier<Reading> source,
      Ending.AtShutdown atShutdown) {
    return status(args, out, err, source, atShutdown).code;
  }

  private static ExitStatus status(String[] args, PrintStream out, PrintStream err,
      Supplier<Reading> source, Ending.AtShutdown atShutdown) {
    CommandLine.Options options;
    try {
      options = CommandLine.parse(args);
    } catch (CommandLine.UsageError e) {
      err.println("melvarin: " + e.getMessage());
      if (e.advice == null) {
        err.println("Try 'java -jar " + Version.JAR + " --help' for more information.");
      } else if (!e.advice.isEmpty()) {
        err.println(e.advice);
      }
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
    // FILE's folder is looked at before anything else is done: where others may change it, FILE
    // is not written at all, not even the placeholder of a start that fails.
    if (options.output != null && options.servePort < 0) {
      String refused = sharedFolder(options.output);
      if (refused != null) {
        err.println("melvarin: cannot write " + options.output + ": " + refused);
        return ExitStatus.SHARED_FOLDER;
      }
    }
    Reading first;
    try {
      first = source.get();
    } catch (LinkageError e) {
      err.println("melvarin: " + e.getMessage());
      return failedStart(options, err, ExitStatus.NO_LIBRARY);
    }
    History history = null;
    if (options.history != null) {
      try {
        history =
            History.open(options.history, options.historyFormat, Clock.systemDefaultZone(), err);
      } catch (IOException e) {
        err.println("melvarin: --history: cannot open " + options.history + ": " + e.getMessage());
        return failedStart(options, err, ExitStatus.CANNOT_WRITE);
      }
      history.record(first);
      source = history.recording(source);
    }
    try {
      return runMode(options, first, out, err, source, atShutdown);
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

  /**
   * A start that failed once the command line was read: FILE gets the placeholder, as when the
   * player stops, so that a track that an earlier run left there (one ended without a word, by
   * the task manager, say) is not shown on stream while no tool keeps FILE.
   */
  private static ExitStatus failedStart(
      CommandLine.Options options, PrintStream err, ExitStatus status) {
    if (options.output != null) {
      try {
        AtomicFile.write(options.output, options.placeholder);
      } catch (IOException e) {
        err.println("melvarin: cannot write " + options.output + ": " + e);
      }
    }
    return status;
  }

  private static ExitStatus runMode(CommandLine.Options options, Reading first, PrintStream out,
      PrintStream err, Supplier<Reading> source, Ending.AtShutdown atShutdown) {
    if (options.servePort >= 0) {
      return ServeMode.run(options, first, out, err, source, atShutdown);
    }
    return options.watch ? WatchMode.run(options, first, out, err, source, atShutdown)
                         : OnceMode.run(options, first, out, err);
  }

  /**
   * Why FILE is not written where it is, or null: when other users may change its folder, or a
   * folder above it, they may put a link or a file of theirs in its place after any write, and a
   * program that reads FILE as this user (OBS) would show what it leads to. A sticky folder (as
   * /tmp) is one where they cannot.
   */
  private static String sharedFolder(Path output) {
    try {
      SafeFolder.resolve(output.toAbsolutePath().getParent(), false);
      return null;
    } catch (SafeFolder.SharedFolderException e) {
      return e.getMessage()
          + "; keep it in a folder that only you can change, or in one with the sticky bit (as /tmp)";
    } catch (IOException e) {
      // Not a folder, or not one that can be looked at: the first write tells of it.
      return null;
    }
  }
}
