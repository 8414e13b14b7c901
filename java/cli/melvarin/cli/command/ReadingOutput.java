package melvarin.cli.command;

import java.io.PrintStream;
import java.nio.charset.StandardCharsets;
import melvarin.Reading;
import melvarin.cli.text.Json;
import melvarin.cli.text.Template;

/**
 * What every mode prints or writes the same way for a reading: its JSON line, its line, FILE's
 * text, the messages.
 */
final class ReadingOutput {
  static final String NOT_RUNNING_MESSAGE = "player not running";
  static final String UNREADABLE_MESSAGE = "the player's block cannot be read";

  private ReadingOutput() {}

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
}
