package melvarin.cli.command;

import java.time.Duration;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.atomic.AtomicBoolean;

/**
 * The last thing a following mode does, once, when the VM shuts down under it (Ctrl+C, SIGINT or
 * SIGTERM, a closed console window, logging off: the VM runs its shutdown hooks while the mode's
 * thread goes on, never told; the tool's own exit runs them too). FILE gets the
 * placeholder, the overlay's event streams the stopped reading, so that nothing stale stays on
 * stream. At a shutdown it runs in a daemon thread of its own and is waited for at most {@link
 * #SHUTDOWN_WAIT}: a write that hangs (a file system gone away) never holds the VM's exit, and
 * Windows ends a process five seconds after its console window closed.
 */
public final class Ending {
  /** How long a shutdown waits for the ending. */
  static final Duration SHUTDOWN_WAIT = Duration.ofSeconds(3);
  /** How long the ending waits for the watcher's look under way before it goes on. */
  static final Duration WATCHER_WAIT = Duration.ofSeconds(1);

  private final Runnable last;
  private final AtomicBoolean started = new AtomicBoolean();
  private final CountDownLatch done = new CountDownLatch(1);

  Ending(Runnable last) {
    this.last = last;
  }

  /** Runs the ending, unless it has run or runs already; returns once it has run. */
  public void run() {
    if (started.compareAndSet(false, true)) {
      try {
        last.run();
      } finally {
        done.countDown();
      }
      return;
    }
    try {
      done.await();
    } catch (InterruptedException e) {
      Thread.currentThread().interrupt();
    }
  }

  /**
   * Runs the ending in a daemon thread and waits at most {@code timeout} for it.
   *
   * @return whether it has run
   */
  public boolean runWithin(Duration timeout) {
    Thread worker = new Thread(this::run, "melvarin-ending");
    worker.setDaemon(true);
    worker.start();
    try {
      return done.await(timeout.toMillis(), TimeUnit.MILLISECONDS);
    } catch (InterruptedException e) {
      Thread.currentThread().interrupt();
      return false;
    }
  }

  /** What a mode hands its ending to: the VM's shutdown hooks, or a test. */
  public interface AtShutdown {
    void add(Ending ending);

    /** The VM's: a shutdown hook that runs the ending, waiting for it at most SHUTDOWN_WAIT. */
    AtShutdown VM = ending -> {
      try {
        Runtime.getRuntime().addShutdownHook(
            new Thread(() -> ending.runWithin(SHUTDOWN_WAIT), "melvarin-shutdown"));
      } catch (IllegalStateException e) {
        // The VM is shutting down already: the mode's thread ends with it.
      }
    };

    /** None: the mode's own end alone runs the ending. */
    AtShutdown NONE = ending -> {};
  }
}
