package melvarin;

import java.time.Duration;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.TimeUnit;
import java.util.function.Consumer;
import java.util.function.Supplier;

/**
 * Follows the player: looks at it at a fixed interval on one daemon thread and tells a listener
 * about the first reading and then about each change (a new track, the player starting, stopping,
 * or its block becoming unreadable). Made by {@link AIMP#watch}; {@link #close()} ends it.
 *
 * <p>An exception thrown by the listener (or by a reading) goes to the error handler, and the
 * watcher goes on.
 */
public final class Watcher implements AutoCloseable {
  /** Told about the first reading and about each change. */
  @FunctionalInterface
  public interface Listener {
    /**
     * Called on the watcher's thread, never for two readings at once.
     *
     * @param reading the new reading, different from the one before it
     */
    void changed(Reading reading);
  }

  private final Supplier<Reading> source;
  private final Listener listener;
  private final long intervalNanos;
  private final Consumer<? super Throwable> errors;
  private final CountDownLatch closed = new CountDownLatch(1);
  private final Thread thread;

  private Watcher(Supplier<Reading> source, Listener listener, long intervalNanos,
      Consumer<? super Throwable> errors) {
    this.source = source;
    this.listener = listener;
    this.intervalNanos = intervalNanos;
    this.errors = errors;
    this.thread = new Thread(this::run, "melvarin-watcher");
    thread.setDaemon(true);
  }

  /**
   * Starts a watcher that takes its readings from {@code source} instead of the player: {@link
   * AIMP#read()} wrapped in work of one's own at each look, or readings made up to test a
   * listener. {@code source} is called on the watcher's thread, once per interval; an exception
   * it throws goes to {@code errors}, and the watcher looks again at the next interval.
   *
   * @param source gives each reading
   * @param listener told about the first reading and each change, on the watcher's thread
   * @param intervalMillis the time between two readings, in milliseconds
   * @param errors called on the watcher's thread with each exception of the listener or source
   * @return the watcher, to be closed when it is no longer wanted
   * @throws NullPointerException if {@code source}, {@code listener} or {@code errors} is null
   * @throws IllegalArgumentException if the interval is not positive
   */
  public static Watcher start(Supplier<Reading> source, Listener listener, long intervalMillis,
      Consumer<? super Throwable> errors) {
    if (source == null || listener == null || errors == null) {
      throw new NullPointerException("source, listener and error handler are required");
    }
    if (intervalMillis <= 0) {
      throw new IllegalArgumentException("the interval must be positive: " + intervalMillis);
    }
    Watcher watcher =
        new Watcher(source, listener, TimeUnit.MILLISECONDS.toNanos(intervalMillis), errors);
    watcher.thread.start();
    return watcher;
  }

  /**
   * The handler that {@link AIMP#watch(Listener, long)} uses: the default uncaught-exception
   * handler if one is set, otherwise a stack trace on standard error.
   */
  static void reportToDefaultHandler(Throwable error) {
    Thread.UncaughtExceptionHandler handler = Thread.getDefaultUncaughtExceptionHandler();
    if (handler != null) {
      handler.uncaughtException(Thread.currentThread(), error);
    } else {
      System.err.print("melvarin-watcher: the listener failed: ");
      error.printStackTrace();
    }
  }

  private void run() {
    Reading last = null;
    do {
      Reading now;
      try {
        now = source.get();
      } catch (Throwable error) {
        report(error);
        continue;
      }
      if (!now.equals(last)) {
        last = now;
        notifyListener(now);
      }
    } while (!waitForClose());
  }

  /** Waits one interval; true once the watcher is closed. Interrupts do not end it. */
  private boolean waitForClose() {
    try {
      return closed.await(intervalNanos, TimeUnit.NANOSECONDS);
    } catch (InterruptedException e) {
      return closed.getCount() == 0;
    }
  }

  private void notifyListener(Reading reading) {
    if (closed.getCount() == 0) {
      return;
    }
    try {
      listener.changed(reading);
    } catch (Throwable error) {
      report(error);
    }
  }

  private void report(Throwable error) {
    try {
      errors.accept(error);
    } catch (Throwable ignored) {
      // The error handler failed as well: nothing is left to tell, and the watcher goes on.
    }
  }

  /**
   * Whether the watcher is still looking at the player.
   *
   * @return true until it is closed or its thread ends
   */
  public boolean isRunning() {
    return thread.isAlive() && closed.getCount() != 0;
  }

  /**
   * Stops the watcher. Called from any thread but the listener's, it returns once the watcher's
   * thread has ended, so the listener is called no more; from the listener itself, it returns at
   * once and the watcher ends when the listener returns. Closing twice does nothing.
   *
   * <p>If the calling thread is interrupted while it waits, it stops waiting and returns with its
   * interrupt status set; the watcher still ends, after the listener call under way. A thread
   * that holds a lock the listener may need should use {@link #close(Duration)}.
   */
  @Override
  public void close() {
    closed.countDown();
    if (Thread.currentThread() == thread) {
      return;
    }
    try {
      thread.join();
    } catch (InterruptedException e) {
      Thread.currentThread().interrupt();
    }
  }

  /**
   * Stops the watcher, as {@link #close()} does, waiting at most {@code timeout} for its thread to
   * end (and not at all when called from the listener, or when interrupted).
   *
   * @param timeout how long to wait for the watcher's thread at most
   * @return whether the watcher's thread has ended, so that the listener is called no more
   * @throws NullPointerException if {@code timeout} is null
   */
  public boolean close(Duration timeout) {
    long nanos;
    try {
      nanos = timeout.toNanos();
    } catch (ArithmeticException e) {
      nanos = Long.MAX_VALUE;
    }
    closed.countDown();
    if (Thread.currentThread() == thread) {
      return false;
    }
    long deadline = System.nanoTime() + nanos;
    try {
      for (long left = nanos; left > 0 && thread.isAlive(); left = deadline - System.nanoTime()) {
        TimeUnit.NANOSECONDS.timedJoin(thread, left);
      }
    } catch (InterruptedException e) {
      Thread.currentThread().interrupt();
    }
    return !thread.isAlive();
  }
}
