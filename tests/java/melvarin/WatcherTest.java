package melvarin;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertNull;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.time.Duration;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.concurrent.BlockingQueue;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.LinkedBlockingQueue;
import java.util.concurrent.ThreadFactory;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.atomic.AtomicBoolean;
import java.util.concurrent.atomic.AtomicInteger;
import java.util.concurrent.atomic.AtomicReference;
import java.util.function.Supplier;
import java.util.logging.Handler;
import java.util.logging.Level;
import java.util.logging.LogRecord;
import java.util.logging.Logger;
import org.junit.jupiter.api.Test;

/** The watcher: first with readings given in order, then following the stand-in player. */
class WatcherTest {
  private static final Reading A = Reading.playing(Track.of("A", "One", "X"));
  private static final Reading B = Reading.playing(Track.of("B", "Two", "Y"));
  private static final Reading C = Reading.playing(Track.of("C", "Three", "Z"));
  private static final long WAIT_SECONDS = 10;

  private final BlockingQueue<Reading> heard = new LinkedBlockingQueue<>();
  private final BlockingQueue<Throwable> errors = new LinkedBlockingQueue<>();

  /** Gives the readings in order, then the last one for ever. */
  private static Supplier<Reading> script(Reading... readings) {
    List<Reading> list = new ArrayList<>(Arrays.asList(readings));
    return () -> list.size() > 1 ? list.remove(0) : list.get(0);
  }

  private Reading next() throws InterruptedException {
    Reading reading = heard.poll(WAIT_SECONDS, TimeUnit.SECONDS);
    if (reading == null) {
      throw new AssertionError("the listener heard nothing new");
    }
    return reading;
  }

  @Test
  void theListenerHearsTheFirstReadingAndEachChangeOnly() throws Exception {
    try (Watcher watcher = Watcher.start(script(A, A, A, Reading.NOT_RUNNING, Reading.NOT_RUNNING,
                                             B, B, Reading.UNREADABLE, C, C),
             heard::add, 5, errors::add)) {
      assertEquals(A, next());
      assertEquals(Reading.NOT_RUNNING, next());
      assertEquals(B, next());
      assertEquals(Reading.UNREADABLE, next());
      assertEquals(C, next());
      assertNull(heard.poll(200, TimeUnit.MILLISECONDS), "nothing more once C stays");
    }
    assertTrue(errors.isEmpty());
  }

  @Test
  void readingsThatAreEqualAreOneReadingThoughEachLookMakesANewOne() throws Exception {
    AtomicInteger looks = new AtomicInteger();
    try (Watcher watcher = Watcher.start(() -> {
      looks.incrementAndGet();
      return Reading.playing(Track.of("A", "One", "X"));
    }, heard::add, 5, errors::add)) {
      assertEquals(A, next());
      while (looks.get() < 10) Thread.sleep(5);
      assertNull(heard.poll(50, TimeUnit.MILLISECONDS), "an equal reading is no change");
    }
    assertTrue(errors.isEmpty());
  }

  /**
   * A close that gives up waiting while a look is under way: the reading that look brings back
   * is not told, neither while close waits nor after it returned.
   */
  @Test
  void aReadingThatArrivesAfterCloseIsNotTold() throws Exception {
    CountDownLatch looking = new CountDownLatch(1);
    CountDownLatch release = new CountDownLatch(1);
    AtomicInteger looks = new AtomicInteger();
    Watcher watcher = Watcher.start(() -> {
      if (looks.incrementAndGet() == 1) {
        return A;
      }
      looking.countDown();
      try {
        release.await();
      } catch (InterruptedException e) {
        Thread.currentThread().interrupt();
      }
      return B;
    }, heard::add, 5, errors::add);
    assertEquals(A, next());
    assertTrue(looking.await(WAIT_SECONDS, TimeUnit.SECONDS));
    assertFalse(watcher.close(Duration.ZERO), "the look is still under way");
    release.countDown();
    assertTrue(watcher.close(Duration.ofSeconds(WAIT_SECONDS)), "the watcher ended");
    assertNull(heard.poll(50, TimeUnit.MILLISECONDS), "told after close");
    assertTrue(errors.isEmpty());
  }

  @Test
  void aThrowingListenerDoesNotStopTheWatcher() throws Exception {
    RuntimeException failure = new IllegalStateException("listener failed");
    try (Watcher watcher = Watcher.start(script(A, B, B, C), reading -> {
      heard.add(reading);
      if (reading != C) {
        throw failure;
      }
    }, 5, errors::add)) {
      assertEquals(A, next());
      assertEquals(B, next());
      assertEquals(C, next());
      assertTrue(watcher.isRunning());
    }
    assertEquals(Arrays.asList(failure, failure), new ArrayList<>(errors));
  }

  /**
   * A listener that gives up a wait of its own when interrupted keeps its interrupt, as it
   * should: that is no request to stop the watcher, which only {@link Watcher#close()} makes,
   * and the next call does not start interrupted.
   */
  @Test
  void aListenerThatKeepsItsOwnInterruptStillHearsTheNextChange() throws Exception {
    List<Boolean> startedInterrupted = new ArrayList<>();
    try (Watcher watcher = Watcher.start(script(A, A, B), reading -> {
      startedInterrupted.add(Thread.currentThread().isInterrupted());
      heard.add(reading);
      if (reading == A) {
        Thread.currentThread().interrupt();
        try {
          Thread.sleep(TimeUnit.SECONDS.toMillis(WAIT_SECONDS));
        } catch (InterruptedException e) {
          Thread.currentThread().interrupt();
        }
      }
    }, 5, errors::add)) {
      assertEquals(A, next());
      assertEquals(B, next(), "the watcher ended when its listener kept an interrupt");
      assertTrue(watcher.isRunning());
    }
    assertEquals(Arrays.asList(false, false), startedInterrupted);
    assertTrue(errors.isEmpty(), () -> "errors: " + errors);
  }

  @Test
  void aFailingReadingIsReportedAndTheWatcherGoesOn() throws Exception {
    AtomicInteger calls = new AtomicInteger();
    try (Watcher watcher = Watcher.start(() -> {
      if (calls.incrementAndGet() == 2) {
        throw new IllegalStateException("reading failed");
      }
      return calls.get() < 3 ? A : B;
    }, heard::add, 5, errors::add)) {
      assertEquals(A, next());
      assertEquals(B, next());
    }
    assertEquals("reading failed", errors.poll().getMessage());
  }

  @Test
  void afterCloseTheListenerIsCalledNoMore() throws Exception {
    AtomicInteger counter = new AtomicInteger();
    List<Thread> threads = new ArrayList<>();
    // Every reading differs from the one before, so an open watcher would keep calling.
    Watcher watcher =
        Watcher.start(() -> Reading.playing(Track.of("", "", "" + counter.get())), reading -> {
          threads.add(Thread.currentThread());
          counter.incrementAndGet();
        }, 5, errors::add);
    while (counter.get() < 3) Thread.sleep(5);
    watcher.close();
    int calls = counter.get();
    Thread.sleep(100);
    assertEquals(calls, counter.get());
    assertFalse(watcher.isRunning());
    assertFalse(threads.get(0).isAlive(), "the watcher's thread has ended");
    assertTrue(threads.get(0).isDaemon(), "the watcher's thread is a daemon");
    watcher.close();
  }

  @Test
  void theListenerMayCloseItsOwnWatcher() throws Exception {
    AtomicReference<Watcher> self = new AtomicReference<>();
    AtomicReference<Thread> listenerThread = new AtomicReference<>();
    Watcher watcher = Watcher.start(script(A, B, C), reading -> {
      listenerThread.set(Thread.currentThread());
      while (self.get() == null) Thread.onSpinWait();
      self.get().close();
      heard.add(reading);
    }, 5, errors::add);
    self.set(watcher);
    assertEquals(A, next(), "close() returned to the listener");
    listenerThread.get().join(TimeUnit.SECONDS.toMillis(WAIT_SECONDS));
    assertFalse(listenerThread.get().isAlive(), "the watcher's thread ended");
    assertNull(heard.poll(100, TimeUnit.MILLISECONDS));
    assertFalse(watcher.isRunning());
  }

  @Test
  void closeGivesUpWaitingWhenInterruptedAndCloseWithATimeoutSaysWhetherItEnded() throws Exception {
    CountDownLatch listening = new CountDownLatch(1);
    CountDownLatch release = new CountDownLatch(1);
    Watcher watcher = Watcher.start(script(A), reading -> {
      listening.countDown();
      // A listener that needs what the closing thread holds.
      try {
        release.await();
      } catch (InterruptedException e) {
        Thread.currentThread().interrupt();
      }
    }, 5, errors::add);
    assertTrue(listening.await(WAIT_SECONDS, TimeUnit.SECONDS));

    AtomicBoolean interruptedAfterClose = new AtomicBoolean();
    Thread closer = new Thread(() -> {
      Thread.currentThread().interrupt();
      watcher.close();
      interruptedAfterClose.set(Thread.currentThread().isInterrupted());
    });
    closer.start();
    closer.join(TimeUnit.SECONDS.toMillis(WAIT_SECONDS));
    assertFalse(closer.isAlive(), "close() went on waiting though interrupted");
    assertTrue(interruptedAfterClose.get(), "the interrupt is kept");
    assertFalse(watcher.close(Duration.ofMillis(50)), "the listener is still running");

    release.countDown();
    assertTrue(watcher.close(Duration.ofSeconds(WAIT_SECONDS)), "the watcher ended");
    assertFalse(watcher.isRunning());
  }

  @Test
  void closeWithATimeoutFromTheListenerReturnsAtOnce() throws Exception {
    AtomicReference<Watcher> self = new AtomicReference<>();
    BlockingQueue<Boolean> ended = new LinkedBlockingQueue<>();
    Watcher watcher = Watcher.start(script(A), reading -> {
      while (self.get() == null) Thread.onSpinWait();
      ended.add(self.get().close(Duration.ofDays(1)));
    }, 5, errors::add);
    self.set(watcher);
    assertEquals(false, ended.poll(WAIT_SECONDS, TimeUnit.SECONDS),
        "from the listener it cannot have ended yet");
    assertTrue(watcher.close(Duration.ofSeconds(WAIT_SECONDS)));
  }

  @Test
  void aWatcherRunsOnTheApplicationsThreadAtADurationsInterval() throws Exception {
    List<Thread> made = new ArrayList<>();
    ThreadFactory threads = task -> {
      Thread thread = new Thread(task, "app-watcher-" + made.size());
      made.add(thread);
      return thread;
    };
    BlockingQueue<String> listenedOn = new LinkedBlockingQueue<>();
    Watcher watcher = Watcher.start(script(A, B), reading -> {
      listenedOn.add(Thread.currentThread().getName());
      heard.add(reading);
    }, Duration.ofNanos(500_000), threads, errors::add);
    assertEquals(A, next());
    assertEquals(B, next());
    assertEquals(1, made.size(), "one thread, from the factory");
    assertEquals("app-watcher-0", listenedOn.poll());
    assertFalse(made.get(0).isDaemon(), "the factory's thread as it made it");
    assertTrue(watcher.close(Duration.ofSeconds(WAIT_SECONDS)));
    assertFalse(made.get(0).isAlive(), "closing ends the factory's thread too");
    assertTrue(errors.isEmpty(), () -> "errors: " + errors);
  }

  @Test
  void aFactoryThatGivesNoThreadOrAnIntervalThatIsNotPositiveIsRefused() {
    ThreadFactory threads = Thread::new;
    assertThrows(IllegalStateException.class,
        ()
            -> Watcher.start(
                script(A), heard::add, Duration.ofMillis(5), task -> null, errors::add));
    for (Duration interval : List.of(Duration.ZERO, Duration.ofMillis(-1))) {
      assertThrows(IllegalArgumentException.class,
          () -> AIMP.watch(heard::add, interval, threads), interval::toString);
    }
    assertThrows(NullPointerException.class, () -> AIMP.watch(heard::add, null, threads));
  }

  @Test
  void withoutAHandlerAListenersFailureGoesToTheMelvarinLogger() throws Exception {
    Logger logger = Logger.getLogger("melvarin");
    BlockingQueue<LogRecord> records = new LinkedBlockingQueue<>();
    Handler handler = new Handler() {
      @Override
      public void publish(LogRecord record) {
        records.add(record);
      }

      @Override
      public void flush() {}

      @Override
      public void close() {}
    };
    boolean parents = logger.getUseParentHandlers();
    Thread.UncaughtExceptionHandler uncaught = Thread.getDefaultUncaughtExceptionHandler();
    Thread.setDefaultUncaughtExceptionHandler(null);
    logger.addHandler(handler);
    logger.setUseParentHandlers(false);
    RuntimeException failure = new IllegalStateException("listener failed");
    try (Watcher watcher = Watcher.start(script(A), reading -> {
      throw failure;
    }, Duration.ofMillis(5), Thread::new, Watcher::reportToDefaultHandler)) {
      LogRecord record = records.poll(WAIT_SECONDS, TimeUnit.SECONDS);
      assertTrue(record != null, "nothing was logged");
      assertEquals(Level.WARNING, record.getLevel());
      assertEquals(failure, record.getThrown());
    } finally {
      logger.removeHandler(handler);
      logger.setUseParentHandlers(parents);
      Thread.setDefaultUncaughtExceptionHandler(uncaught);
    }
  }

  @Test
  void theIntervalMustBePositive() {
    assertThrows(IllegalArgumentException.class, () -> AIMP.watch(heard::add, 0));
  }

  @Test
  void followsThePlayerStartingChangingAndStopping() throws Exception {
    Reading band = Reading.playing(Track.of("Band", "Song", "Best"));
    Reading other = Reading.playing(Track.of("Other", "Tune", ""));
    try (Watcher watcher = AIMP.watch(heard::add, 50, errors::add)) {
      assertEquals(Reading.NOT_RUNNING, next());
      StandInPlayer first =
          StandInPlayer.start("--artist", "Band", "--title", "Song", "--album", "Best");
      assertEquals(band, next(), "the player started");
      // Right after a look at the player, so that the next one finds the new track.
      first.stop();
      try (StandInPlayer second = StandInPlayer.start("--artist", "Other", "--title", "Tune")) {
        Reading change = next();
        // Only a slow start of the second player lets a look fall in between.
        if (change.equals(Reading.NOT_RUNNING)) {
          change = next();
        }
        assertEquals(other, change, "the track changed");
      }
      assertEquals(Reading.NOT_RUNNING, next(), "the player stopped");
      assertNull(heard.poll(300, TimeUnit.MILLISECONDS), "nothing changes while none runs");
    }
    assertTrue(errors.isEmpty(), () -> "errors: " + errors);
  }

  @Test
  void aListenerThatAlwaysThrowsStillHearsThePlayer() throws Exception {
    Watcher watcher = AIMP.watch(reading -> {
      heard.add(reading);
      throw new IllegalStateException("listener failed on " + reading);
    }, 50, errors::add);
    assertEquals(Reading.NOT_RUNNING, next());
    try (StandInPlayer player = StandInPlayer.start("--too-small")) {
      assertEquals(Reading.UNREADABLE, next());
    }
    assertEquals(Reading.NOT_RUNNING, next());
    assertTrue(watcher.isRunning());
    watcher.close();
    assertFalse(watcher.isRunning());
    assertEquals(3, errors.size());
  }
}
