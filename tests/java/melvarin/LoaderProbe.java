package melvarin;

import java.io.File;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.CyclicBarrier;

/**
 * Run in a VM of its own by the loader's tests: makes the first call, which loads the library,
 * and prints where it came from (or the loader's error, with exit status 3). With the argument
 * "concurrent", 16 threads make that first call at once, and it also prints how many extraction
 * directories exist.
 */
public final class LoaderProbe {
  private static final int THREADS = 16;

  private LoaderProbe() {}

  public static void main(String[] args) throws Exception {
    try {
      if (args.length > 0 && args[0].equals("concurrent")) {
        CyclicBarrier barrier = new CyclicBarrier(THREADS);
        List<Thread> threads = new ArrayList<>();
        List<Throwable> failures = new ArrayList<>();
        for (int i = 0; i < THREADS; i++) {
          Thread thread = new Thread(() -> {
            try {
              barrier.await();
              AIMP.currentTrack();
            } catch (Throwable e) {
              synchronized (failures) {
                failures.add(e);
              }
            }
          });
          threads.add(thread);
          thread.start();
        }
        for (Thread thread : threads) thread.join();
        if (!failures.isEmpty()) {
          throw failures.get(0);
        }
        String[] copies = new File(System.getProperty("melvarin.tmpdir")).list();
        System.out.println("directories " + (copies == null ? 0 : copies.length));
      } else {
        AIMP.currentTrack();
      }
      System.out.println("loaded from " + NativeLibrary.location());
    } catch (Throwable e) {
      System.out.println("error: " + e.getMessage());
      System.exit(3);
    }
  }
}
