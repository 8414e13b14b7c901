package melvarin;

import java.io.IOException;
import java.io.InputStream;

/**
 * Loads the native library LibMelvarin into this VM, once. Tried in this order, each attempt
 * only if the ones before it failed:
 *
 * <ol>
 *   <li>the file named by the system property {@value #PATH_PROPERTY}, which must be absolute;
 *   <li>the copy bundled in the jar for the running system and architecture ({@code
 *       melvarin/native/windows-x86_64/LibMelvarin.dll}, {@code
 *       melvarin/native/linux-x86_64/libLibMelvarin.so}), extracted into
 *       a new private directory under the folder named by the system property {@value
 *       #TMPDIR_PROPERTY} (by default {@code java.io.tmpdir}), checked against the jar's bytes and
 *       loaded by its absolute path;
 *   <li>{@code System.loadLibrary("LibMelvarin")}, which searches {@code java.library.path}.
 * </ol>
 *
 * <p>When all three fail, one {@link UnsatisfiedLinkError} names each attempt and why it failed,
 * with {@code os.name} and {@code os.arch}. {@link AIMP} calls {@link #load()} when it is first
 * used; calling it earlier only moves the work (and a possible error) to a moment of one's
 * choosing.
 */
public final class NativeLibrary {
  /** The system property naming the library file to load first (an absolute path). */
  public static final String PATH_PROPERTY = "melvarin.library.path";

  /**
   * The system property naming the folder under which the bundled copy is extracted (default:
   * {@code java.io.tmpdir}).
   */
  public static final String TMPDIR_PROPERTY = "melvarin.tmpdir";

  private static final Object lock = new Object();
  private static String location;
  private static UnsatisfiedLinkError failure;

  private NativeLibrary() {}

  /**
   * Loads the library unless that has been done. Thread-safe; the work is done once, and a
   * failure is remembered and thrown again.
   *
   * @throws UnsatisfiedLinkError naming each attempt, when none succeeded
   */
  public static void load() {
    synchronized (lock) {
      if (location != null) {
        return;
      }
      if (failure == null) {
        try {
          location = new LibraryLoader(
              System::getProperty, NativeLibrary::openResource, new SystemLinker())
                         .load();
          return;
        } catch (UnsatisfiedLinkError e) {
          failure = e;
        }
      }
      UnsatisfiedLinkError again = new UnsatisfiedLinkError(failure.getMessage());
      again.initCause(failure);
      throw again;
    }
  }

  /**
   * Where the library was loaded from.
   *
   * @return the attempt that loaded it and the file, or {@code null} when it has not been loaded
   */
  public static String location() {
    synchronized (lock) {
      return location;
    }
  }

  private static InputStream openResource(String name) throws IOException {
    return NativeLibrary.class.getResourceAsStream("/" + name);
  }

  /** Loads into the class loader of this package's classes. */
  private static final class SystemLinker implements LibraryLoader.Linker {
    @Override
    public void load(String absolutePath) {
      System.load(absolutePath);
    }

    @Override
    public void loadLibrary(String name) {
      System.loadLibrary(name);
    }
  }
}
