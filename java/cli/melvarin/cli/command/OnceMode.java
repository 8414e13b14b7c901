package melvarin.cli.command;

import java.io.IOException;
import java.io.PrintStream;
import melvarin.Reading;
import melvarin.cli.files.AtomicFile;

/**
 * The tool without --watch or --serve: prints the reading once (and writes FILE), and tells the
 * outcome by its exit status.
 */
public final class OnceMode {
  private OnceMode() {}

  public static ExitStatus run(
      CommandLine.Options options, Reading reading, PrintStream out, PrintStream err) {
    if (options.json) {
      ReadingOutput.printJson(out, reading);
      return reading.isPlaying()                            ? ExitStatus.OK
          : reading.outcome() == Reading.Outcome.UNREADABLE ? ExitStatus.UNREADABLE
                                                            : ExitStatus.NOT_RUNNING;
    }
    if (options.output != null) {
      try {
        AtomicFile.write(options.output, ReadingOutput.fileText(options, reading));
      } catch (IOException e) {
        err.println("melvarin: cannot write " + options.output + ": " + e);
        return ExitStatus.CANNOT_WRITE;
      }
    }
    switch (reading.outcome()) {
      case PLAYING:
        out.println(ReadingOutput.line(options, reading));
        return ExitStatus.OK;
      case UNREADABLE:
        err.println(ReadingOutput.UNREADABLE_MESSAGE);
        return ExitStatus.UNREADABLE;
      default:
        err.println(ReadingOutput.NOT_RUNNING_MESSAGE);
        return ExitStatus.NOT_RUNNING;
    }
  }
}
