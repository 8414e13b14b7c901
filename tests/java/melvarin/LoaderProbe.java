package melvarin;

import java.io.File;
import java.lang.reflect.Method;
import java.net.URL;
import java.net.URLClassLoader;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.nio.file.attribute.FileTime;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.CyclicBarrier;
import java.util.concurrent.TimeUnit;

/**
 * Run in a VM of its own by the loader's tests: makes the first call, which loads the library,
 * and prints where it came from (or the loader's error, with exit status 3). With the argument
 * "concurrent", 16 threads make that first call at once, and it also prints how many copies the
 * cache folder holds. With "two-loaders JAR", two class loaders of JAR load it one after the
 * other (the first one's copy dated an hour back in between, as an old one looks), then it
 * waits until its standard input ends and calls through both. With "unicode BASE", the cache and
 * the temporary base are folders under BASE\李雷.
 */
public final class LoaderProbe {
  private static final int THREADS = 16;

  private LoaderProbe() {}

  public static void main(String[] args) throws Exception {
    try {
      if (args.length > 0 && args[0].equals("concurrent")) {
        concurrent();
      } else if (args.length > 1 && args[0].equals("two-loaders")) {
        twoLoaders(Paths.get(args[1]));
        return;
      } else if (args.length > 1 && args[0].equals("unicode")) {
        // Set here: a command line on Windows carries only the ANSI code page's characters.
        Path profile = Paths.get(args[1], "\u674e\u96f7");
        System.setProperty(NativeLibrary.CACHE_DIR_PROPERTY, profile.resolve("cache").toString());
        System.setProperty(NativeLibrary.TMPDIR_PROPERTY, profile.resolve("tmp").toString());
        AIMP.read();
      } else if (args.length > 0 && args[0].equals("unavailable")) {
        unavailable();
        return;
      } else {
        AIMP.read();
      }
      System.out.println("loaded from " + NativeLibrary.location());
    } catch (Throwable e) {
      System.out.println("error: " + e.getMessage());
      System.exit(3);
    }
  }

  private static void concurrent() throws Throwable {
    CyclicBarrier barrier = new CyclicBarrier(THREADS);
    List<Thread> threads = new ArrayList<>();
    List<Throwable> failures = new ArrayList<>();
    for (int i = 0; i < THREADS; i++) {
      Thread thread = new Thread(() -> {
        try {
          barrier.await();
          AIMP.read();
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
    String[] copies = new File(System.getProperty("melvarin.cachedir")).list();
    System.out.println("copies " + (copies == null ? 0 : copies.length));
  }

  /**
   * Where the library cannot be loaded: what the availability check says, then what each use
   * throws, twice over (a class that failed to initialise would throw NoClassDefFoundError the
   * second time).
   */
  private static void unavailable() {
    System.out.println("available " + NativeLibrary.isAvailable());
    Throwable cause = NativeLibrary.unavailabilityCause();
    System.out.println("cause " + (cause == null ? "none" : cause.getClass().getName()));
    for (int round = 1; round <= 2; round++) {
      System.out.println("read " + thrown(AIMP::read));
      System.out.println("currentTrack " + thrown(AIMP::currentTrack));
      System.out.println("watch " + thrown(() -> AIMP.watch(reading -> {}, 10).close()));
      System.out.println("ensureAvailability " + thrown(NativeLibrary::ensureAvailability));
    }
    System.out.println("message " + (cause == null ? "none" : cause.getMessage()));
  }

  private static String thrown(Runnable use) {
    try {
      use.run();
      return "nothing";
    } catch (Throwable e) {
      return e.getClass().getName()
          + (e.getMessage() != null && e.getMessage().startsWith("cannot load") ? " (the loader's)"
                                                                                : "");
    }
  }

  private static void twoLoaders(Path jar) throws Exception {
    URL[] classPath = {jar.toUri().toURL()};
    ClassLoader parent = ClassLoader.getPlatformClassLoader();
    try (URLClassLoader first = new URLClassLoader(classPath, parent);
         URLClassLoader second = new URLClassLoader(classPath, parent)) {
      String one = location(first);
      System.out.println("first " + one);
      Path copy = Paths.get(one.substring(one.indexOf(": ") + 2));
      FileTime old = FileTime.fromMillis(System.currentTimeMillis() - TimeUnit.HOURS.toMillis(1));
      Files.setLastModifiedTime(copy.getParent(), old);
      System.out.println("second " + location(second));
      System.out.println("ready");
      System.out.flush();
      while (System.in.read() >= 0) {
        // Until the test has done what it wants with the copies.
      }
      for (ClassLoader loader : new ClassLoader[] {first, second}) {
        Class.forName("melvarin.AIMP", true, loader).getMethod("read").invoke(null);
      }
      System.out.println("both still call");
    }
  }

  private static String location(ClassLoader loader) throws Exception {
    Class.forName("melvarin.AIMP", true, loader).getMethod("read").invoke(null);
    Method location = Class.forName("melvarin.NativeLibrary", true, loader).getMethod("location");
    return (String) location.invoke(null);
  }
}
