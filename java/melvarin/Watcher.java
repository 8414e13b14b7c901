package melvarin;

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
   * Starts a watcher that takes its readings from {@code source}.
   *
   * @throws IllegalArgumentException if the interval is not positive
   */
  static Watcher start(Supplier<Reading> source, Listener listener, long intervalMillis,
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
   */
  @Override
  public void close() {
    closed.countDown();
    if (Thread.currentThread() == thread) {
      return;
    }
    boolean interrupted = false;
    while (thread.isAlive()) {
      try {
        thread.join();
      } catch (InterruptedException e) {
        interrupted = true;
      }
    }
    if (interrupted) {
      Thread.currentThread().interrupt();
    }
  }
}
