package melvarin;

import static org.junit.jupiter.api.Assertions.assertTrue;

import java.util.ArrayList;
import java.util.List;
import java.util.Queue;
import java.util.concurrent.ConcurrentLinkedQueue;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.atomic.AtomicLong;
import org.junit.jupiter.api.Test;

/** Many Java threads calling the native method while the player rewrites its block. */
class ConcurrentCallsTest {
  private static final int THREADS = 16;
  private static final long RUN_MILLIS = 3000;

  @Test
  void sixteenThreadsDuringChurnSeeOnlyWellFormedResults() throws Exception {
    Queue<String> problems = new ConcurrentLinkedQueue<>();
    AtomicLong tracks = new AtomicLong();
    AtomicLong calls = new AtomicLong();
    CountDownLatch start = new CountDownLatch(1);
    List<Thread> threads = new ArrayList<>();
    try (StandInPlayer player = StandInPlayer.start("--churn")) {
      long deadline = System.nanoTime() + TimeUnit.MILLISECONDS.toNanos(RUN_MILLIS);
      for (int t = 0; t < THREADS; t++) {
        Thread thread = new Thread(() -> {
          try {
            start.await();
            while (System.nanoTime() < deadline) {
              String problem = check(AIMP.currentTrack(), tracks);
              calls.incrementAndGet();
              if (problem != null) {
                problems.add(problem);
              }
            }
          } catch (Throwable e) {
            problems.add(Thread.currentThread().getName() + " failed: " + e);
          }
        }, "caller-" + t);
        threads.add(thread);
        thread.start();
      }
      start.countDown();
      for (Thread thread : threads) thread.join();
    }
    assertTrue(
        problems.isEmpty(), () -> problems.size() + " bad results, the first: " + problems.peek());
    System.out.println(calls.get() + " calls by " + THREADS + " threads, " + tracks.get()
        + " of them saw a track");
    // The calls must actually have met the churning block, not only its absence.
    assertTrue(tracks.get() > 0, "no call saw a track in " + calls.get() + " calls");
  }

  /** Null, three nulls, or three strings of at most 255 units; otherwise what is wrong. */
  private static String check(String[] track, AtomicLong tracks) {
    if (track == null) {
      return null;
    }
    if (track.length != 3) {
      return "an array of " + track.length;
    }
    if (track[0] == null && track[1] == null && track[2] == null) {
      return null;
    }
    for (int i = 0; i < 3; i++) {
      if (track[i] == null) {
        return "element " + i + " alone is null";
      }
      if (track[i].length() > 255) {
        return "element " + i + " holds " + track[i].length();
      }
    }
    tracks.incrementAndGet();
    return null;
  }
}
