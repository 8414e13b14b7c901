package melvarin;

import java.time.Duration;
import java.util.concurrent.ThreadFactory;
import java.util.function.Consumer;
import melvarin.internal.UnsafeText;

/**
 * The track that the AIMP media player is playing, read from the block that the running player
 * publishes.
 *
 * <p>The first use of this class loads the native library, once, through {@link NativeLibrary}.
 * Where it cannot be loaded (any system but Windows and Linux on x86-64, say), the class still
 * initialises: {@link NativeLibrary#isAvailable()} says so without an error, {@link #read()} and
 * {@link #watch} throw an {@link UnsatisfiedLinkError} that lists every attempt, each time they
 * are called, and {@link #currentTrack()} the VM's {@code UnsatisfiedLinkError} for an unbound
 * native method. None of them ever throws {@code NoClassDefFoundError}.
 *
 * <p>{@link #currentTrack()} is the raw call. {@link #read()} tells its three outcomes apart
 * without nulls, and {@link #watch} follows the player on a thread of its own. Every method may
 * be called from any thread, by several at once.
 */
public final class AIMP {
  static {
    // Never fails: a failure is remembered, and read() and watch() throw it.
    NativeLibrary.isAvailable();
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
   * @throws UnsatisfiedLinkError when the native library cannot be loaded here, with the reason
   *     of each attempt (see {@link NativeLibrary#isAvailable()})
   */
  public static Reading read() {
    NativeLibrary.ensureAvailability();
    return Reading.of(currentTrack());
  }

  /**
   * Follows the player: reads it every {@code intervalMillis} milliseconds on one daemon thread
   * and calls {@code listener} with the first reading and then with each one that differs from
   * the reading before it. An exception from the listener goes to the default uncaught-exception
   * handler when one is set, otherwise to the {@code java.util.logging} logger {@code "melvarin"}
   * at {@code WARNING} (which, unconfigured, prints it on standard error), and the watcher goes
   * on.
   *
   * @param listener told about the first reading and each change, on the watcher's thread
   * @param intervalMillis the time between two readings, in milliseconds
   * @return the watcher, to be closed when it is no longer wanted
   * @throws IllegalArgumentException if the interval is not positive
   * @throws UnsatisfiedLinkError when the native library cannot be loaded here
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
   * @throws UnsatisfiedLinkError when the native library cannot be loaded here
   */
  public static Watcher watch(
      Watcher.Listener listener, long intervalMillis, Consumer<? super Throwable> errors) {
    Watcher.checkInterval(intervalMillis);
    NativeLibrary.ensureAvailability();
    return Watcher.start(AIMP::read, listener, intervalMillis, errors);
  }

  /**
   * As {@link #watch(Watcher.Listener, long)}, for applications that name and manage their
   * threads: the watcher reads every {@code interval} on one thread that {@code threads} makes
   * (daemon or not, as the factory makes it), and the listener's exceptions go where {@link
   * #watch(Watcher.Listener, long)} sends them.
   *
   * @param listener told about the first reading and each change, on the watcher's thread
   * @param interval the time between two readings, positive
   * @param threads makes the watcher's one thread, which the watcher starts
   * @return the watcher, to be closed when it is no longer wanted
   * @throws IllegalArgumentException if the interval is not positive
   * @throws IllegalStateException if the factory gives no thread
   * @throws UnsatisfiedLinkError when the native library cannot be loaded here
   */
  public static Watcher watch(Watcher.Listener listener, Duration interval, ThreadFactory threads) {
    return watch(listener, interval, threads, Watcher::reportToDefaultHandler);
  }

  /**
   * As {@link #watch(Watcher.Listener, Duration, ThreadFactory)}, with the listener's exceptions
   * going to {@code errors}.
   *
   * @param listener told about the first reading and each change, on the watcher's thread
   * @param interval the time between two readings, positive
   * @param threads makes the watcher's one thread, which the watcher starts
   * @param errors called on the watcher's thread with each exception of the listener
   * @return the watcher, to be closed when it is no longer wanted
   * @throws IllegalArgumentException if the interval is not positive
   * @throws IllegalStateException if the factory gives no thread
   * @throws UnsatisfiedLinkError when the native library cannot be loaded here
   */
  public static Watcher watch(Watcher.Listener listener, Duration interval, ThreadFactory threads,
      Consumer<? super Throwable> errors) {
    Watcher.checkInterval(interval);
    NativeLibrary.ensureAvailability();
    return Watcher.start(AIMP::read, listener, interval, threads, errors);
  }

  /**
   * Prints the track on three lines, {@code Artist:}, {@code Title:} and {@code Album:}, each
   * control character and bidirectional control of its strings replaced by U+FFFD: {@code java
   * -jar melvarin-0.1.0.jar} (the library's jar, by its release name) shows whether the library
   * loads and reads the player on this machine. Exits
   * with status 1 when the player is not running and 2 when its block cannot be read. It takes no
   * options: given any, it says where the command-line tool is ({@code melvarin-cli-0.1.0.jar})
   * and exits with status 64.
   *
   * @param args nothing
   */
  public static void main(String[] args) {
    if (args.length > 0) {
      String tool = "melvarin-cli-" + Version.NUMBER + ".jar";
      System.err.println("melvarin: melvarin-" + Version.NUMBER + ".jar takes no options; the "
          + "command-line tool with --format, --watch, --json and --serve is " + tool
          + ", beside it in the release (java -jar " + tool + " --help)");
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
    System.out.println("Artist: " + UnsafeText.clean(track.artist()));
    System.out.println("Title:  " + UnsafeText.clean(track.title()));
    System.out.println("Album:  " + UnsafeText.clean(track.album()));
  }
}
