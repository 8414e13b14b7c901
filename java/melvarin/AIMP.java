package melvarin;

import java.util.function.Consumer;

/**
 * The track that the AIMP media player is playing, read from the block that the running player
 * publishes.
 *
 * <p>The first use of this class loads the native library, once, through {@link NativeLibrary};
 * if that fails, it throws an {@link UnsatisfiedLinkError} that lists every attempt, and the class
 * stays unusable in this class loader.
 *
 * <p>{@link #currentTrack()} is the raw call. {@link #read()} tells its three outcomes apart
 * without nulls, and {@link #watch} follows the player on a thread of its own. Every method may
 * be called from any thread, by several at once.
 */
public final class AIMP {
  static {
    NativeLibrary.load();
  }

  private AIMP() {}

  /**
   * Reads the player's block once.
   *
   * @return {@code null} when the player is not running; an array of three nulls when its block
   *     exists but cannot be read; otherwise {@code {artist, title, album}}, each of at most 255
   *     UTF-16 units
   */
  public static native String[] currentTrack();

  /**
   * Reads the player's block once and tells which of the three outcomes it is.
   *
   * @return the player not running, its block unreadable, or the track it plays
   */
  public static Reading read() {
    return Reading.of(currentTrack());
  }

  /**
   * Follows the player: reads it every {@code intervalMillis} milliseconds on one daemon thread
   * and calls {@code listener} with the first reading and then with each one that differs from
   * the reading before it. An exception from the listener goes to the default uncaught-exception
   * handler (or, when none is set, to standard error) and the watcher goes on.
   *
   * @param listener told about the first reading and each change, on the watcher's thread
   * @param intervalMillis the time between two readings, in milliseconds
   * @return the watcher, to be closed when it is no longer wanted
   * @throws IllegalArgumentException if the interval is not positive
   */
  public static Watcher watch(Watcher.Listener listener, long intervalMillis) {
    return watch(listener, intervalMillis, Watcher::reportToDefaultHandler);
  }

  /**
   * As {@link #watch(Watcher.Listener, long)}, with the listener's exceptions going to {@code
   * errors}.
   *
   * @param listener told about the first reading and each change, on the watcher's thread
   * @param intervalMillis the time between two readings, in milliseconds
   * @param errors called on the watcher's thread with each exception of the listener
   * @return the watcher, to be closed when it is no longer wanted
   * @throws IllegalArgumentException if the interval is not positive
   */
  public static Watcher watch(
      Watcher.Listener listener, long intervalMillis, Consumer<? super Throwable> errors) {
    return Watcher.start(AIMP::read, listener, intervalMillis, errors);
  }

  /**
   * Prints the track on three lines, {@code Artist:}, {@code Title:} and {@code Album:}, each
   * control character and bidirectional control of its strings replaced by U+FFFD: {@code java
   * -jar melvarin.jar} shows whether the library loads and reads the player on this machine. Exits
   * with status 1 when the player is not running and 2 when its block cannot be read. It takes no
   * options: given any, it says where the command-line tool is (the artifact {@code melvarin-cli})
   * and exits with status 64.
   *
   * @param args nothing
   */
  public static void main(String[] args) {
    if (args.length > 0) {
      System.err.println("melvarin: melvarin.jar takes no options; the command-line tool with "
          + "--format, --watch, --json and --serve is melvarin-cli.jar (java -jar melvarin-cli.jar "
          + "--help)");
      System.exit(64);
    }
    Reading reading = read();
    if (!reading.isPlaying()) {
      System.err.println(reading.outcome() == Reading.Outcome.UNREADABLE
              ? "the player's block cannot be read"
              : "player not running");
      System.exit(reading.outcome() == Reading.Outcome.UNREADABLE ? 2 : 1);
    }
    Track track = reading.track().get();
    System.out.println("Artist: " + printable(track.artist()));
    System.out.println("Title:  " + printable(track.title()));
    System.out.println("Album:  " + printable(track.album()));
  }

  /** {@code text} with its C0 and C1 controls, DEL and bidirectional controls as U+FFFD. */
  private static String printable(String text) {
    char[] chars = text.toCharArray();
    for (int i = 0; i < chars.length; i++) {
      char c = chars[i];
      if (c < 0x20 || (c >= 0x7F && c <= 0x9F) || (c >= 0x202A && c <= 0x202E)
          || (c >= 0x2066 && c <= 0x2069)) {
        chars[i] = '\uFFFD';
      }
    }
    return new String(chars);
  }
}
