package melvarin.cli.command;

import melvarin.cli.text.Lines;

/** The tool's exit statuses, each with what it tells, as the usage text lists them. */
public enum ExitStatus {
  OK(0, "a track was printed"),
  NOT_RUNNING(1, "the player is not running"),
  UNREADABLE(2, "its block cannot be read"),
  USAGE(64, "a usage error"),
  NO_INPUT(66, "the --css file cannot be read"),
  NO_LIBRARY(69, "the native library cannot be loaded"),
  CANNOT_LISTEN(71, "the server cannot listen"),
  SHARED_FOLDER(73, "other users may change FILE's folder"),
  CANNOT_WRITE(74, "FILE, the history or the token file cannot be written"),
  LOOPBACK_TAKEN(75, "another process has the port on the other loopback address");

  public final int code;
  final String meaning;

  ExitStatus(int code, String meaning) {
    this.code = code;
    this.meaning = meaning;
  }

  /** The paragraph of the usage text that lists them, in lines of at most 84 characters. */
  static String usage() {
    StringBuilder text = new StringBuilder("Exit status:");
    ExitStatus[] all = values();
    for (int i = 0; i < all.length; i++) {
      text.append(' ').append(all[i].code).append(' ').append(all[i].meaning);
      text.append(i + 1 < all.length ? "," : ".");
    }
    return String.join("\n", Lines.wrap(text.toString(), 84)) + "\n";
  }
}
