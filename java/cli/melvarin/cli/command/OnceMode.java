package melvarin.cli.command;

import java.io.IOException;
import java.io.PrintStream;
import java.nio.charset.StandardCharsets;
import melvarin.Reading;
import melvarin.cli.files.AtomicFile;
import melvarin.cli.text.Json;
import melvarin.cli.text.Template;

/**
 * The tool without --watch or --serve: prints the reading once (and writes FILE), and tells the
 * outcome by its exit status. Also what the other modes print the same way.
 */
public final class OnceMode {
  static final String NOT_RUNNING_MESSAGE = "player not running";
  static final String UNREADABLE_MESSAGE = "the player's block cannot be read";

  private OnceMode() {}

  /** Prints {@code reading} as a line of JSON, as UTF-8 whatever the console's encoding. */
  static void printJson(PrintStream out, Reading reading) {
    byte[] line = (Json.of(reading) + "\n").getBytes(StandardCharsets.UTF_8);
    out.write(line, 0, line.length);
    out.flush();
  }

  /**
   * Whether {@code reading} shows as a track: it plays, and not every placeholder of the template
   * fills to empty ({@link Template#fillsEmpty}); else it shows as when nothing plays.
   */
  static boolean shows(CommandLine.Options options, Reading reading) {
    return reading.isPlaying() && !options.template.fillsEmpty(reading.track().get());
  }

  /** The line printed for {@code reading}: the formatted track, or nothing. */
  static String line(CommandLine.Options options, Reading reading) {
    return shows(options, reading) ? options.template.format(reading.track().get()) : "";
  }

  /** What FILE holds for {@code reading}: the formatted track or the placeholder. */
  static String fileText(CommandLine.Options options, Reading reading) {
    return shows(options, reading) ? options.template.format(reading.track().get())
                                   : options.placeholder;
  }

  public static ExitStatus run(
      CommandLine.Options options, Reading reading, PrintStream out, PrintStream err) {
    if (options.json) {
      printJson(out, reading);
      return reading.isPlaying()                            ? ExitStatus.OK
          : reading.outcome() == Reading.Outcome.UNREADABLE ? ExitStatus.UNREADABLE
                                                            : ExitStatus.NOT_RUNNING;
    }
    if (options.output != null) {
      try {
        AtomicFile.write(options.output, fileText(options, reading));
      } catch (IOException e) {
        err.println("melvarin: cannot write " + options.output + ": " + e);
        return ExitStatus.CANNOT_WRITE;
      }
    }
    switch (reading.outcome()) {
      case PLAYING:
        out.println(line(options, reading));
        return ExitStatus.OK;
      case UNREADABLE:
        err.println(UNREADABLE_MESSAGE);
        return ExitStatus.UNREADABLE;
      default:
        err.println(NOT_RUNNING_MESSAGE);
        return ExitStatus.NOT_RUNNING;
    }
  }
}
