package melvarin;

import java.util.logging.Level;
import java.util.logging.Logger;

/**
 * The library's {@code java.util.logging} logger, {@value #NAME}: the loader's attempts at
 * {@code FINE}, a watcher listener's failures at {@code WARNING}. Where the runtime has no {@code
 * java.logging} (a jlink image without it), nothing is logged and warnings go to standard error.
 */
final class Trace {
  /** The logger's name. */
  static final String NAME = "melvarin";

  private Trace() {}

  /** The logger, in a class of its own so that nothing loads it where it is missing. */
  private static final class Jul { static final Logger logger = Logger.getLogger(NAME); }

  private static final boolean available = isAvailable();

  private static boolean isAvailable() {
    try {
      Class.forName("java.util.logging.Logger", false, Trace.class.getClassLoader());
      return Jul.logger != null;
    } catch (ClassNotFoundException | LinkageError | SecurityException e) {
      return false;
    }
  }

  /** Whether {@link #fine} would log anything. */
  static boolean fine() {
    return available && Jul.logger.isLoggable(Level.FINE);
  }

  static void fine(String message) {
    if (fine()) {
      Jul.logger.fine(message);
    }
  }

  static void fine(String message, Throwable thrown) {
    if (fine()) {
      Jul.logger.log(Level.FINE, message, thrown);
    }
  }

  /** A warning with its exception; on standard error where there is no logging. */
  static void warning(String message, Throwable thrown) {
    if (available) {
      Jul.logger.log(Level.WARNING, message, thrown);
    } else {
      System.err.print(NAME + ": " + message + ": ");
      thrown.printStackTrace();
    }
  }
}
