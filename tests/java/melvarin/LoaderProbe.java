package melvarin;

/**
 * Run in a VM of its own by the loader's tests: makes the first call, which loads the library,
 * and prints where it came from (or the loader's error, with exit status 3).
 */
public final class LoaderProbe {
  private LoaderProbe() {}

  public static void main(String[] args) {
    try {
      AIMP.currentTrack();
      System.out.println("loaded from " + NativeLibrary.location());
    } catch (Throwable e) {
      System.out.println("error: " + e.getMessage());
      System.exit(3);
    }
  }
}
