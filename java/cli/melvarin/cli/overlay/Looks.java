package melvarin.cli.overlay;

import java.io.PrintStream;
import java.util.function.Supplier;
import melvarin.Reading;

/**
 * The looks at the player of a mode that follows it, and their pace: each look takes a reading
 * and gives it when it differs from the one before. The looks come every {@code
 * --interval} while someone can see what they find, and every {@link #UNSEEN_MILLIS} (or the
 * interval, if longer) while nobody can: the player is not running, or the overlay has no event
 * stream and no file to keep. Whoever runs the looks (the thread of --watch, the overlay
 * server's loop) asks {@link #delayMillis} for the time to the next one.
 */
public final class Looks {
  /** The time between two looks that nobody can see. */
  public static final long UNSEEN_MILLIS = 1000;

  private final Supplier<Reading> source;
  private final PrintStream err;
  private final long seenMillis;
  private final long unseenMillis;
  private Reading last;

  public Looks(Supplier<Reading> source, long intervalMillis, PrintStream err) {
    this.source = source;
    this.err = err;
    this.seenMillis = intervalMillis;
    this.unseenMillis = Math.max(intervalMillis, UNSEEN_MILLIS);
  }

  /**
   * Looks once.
   *
   * @return the reading if it differs from the one before it (the first one does), else null;
   *     null as well when the source failed (its exception is printed and the looks go on)
   */
  public Reading look() {
    Reading now;
    try {
      now = source.get();
    } catch (RuntimeException | Error error) {
      error.printStackTrace(err);
      return null;
    }
    if (now.equals(last)) {
      return null;
    }
    last = now;
    return now;
  }

  /** The looks' interval while someone can see them. */
  public long seenMillis() {
    return seenMillis;
  }

  /**
   * The time from a look to the next one: the interval while the player runs and {@code watched}
   * (a reader of what the looks find is there), the unseen interval otherwise.
   */
  public long delayMillis(boolean watched) {
    boolean running = last == null || last.outcome() != Reading.Outcome.NOT_RUNNING;
    return watched && running ? seenMillis : unseenMillis;
  }
}
