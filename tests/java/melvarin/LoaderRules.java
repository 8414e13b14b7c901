package melvarin;

import java.io.IOException;
import java.nio.file.Path;

/** The loader's rules for a POSIX file system, for tests outside its package. */
public final class LoaderRules {
  private LoaderRules() {}

  /**
   * Why the loader would refuse a cache folder at {@code folder} for the folders from the root
   * down to it, or null when none of them is one that others could change.
   */
  public static String chainRefusal(Path folder) throws IOException {
    try {
      new UnixRules().checkChain(folder.toRealPath());
      return null;
    } catch (AttemptFailed e) {
      return e.getMessage();
    }
  }
}
