package melvarin;

import java.io.File;
import java.io.FilterInputStream;
import java.io.IOException;
import java.io.InputStream;
import java.net.URISyntaxException;
import java.security.CodeSource;
import java.util.jar.JarFile;
import java.util.zip.ZipEntry;

/**
 * Loads the native library LibMelvarin into this VM, once.
 *
 * <p>When the system property {@value #PATH_PROPERTY} is set, the absolute file it names is
 * loaded and nothing else is tried: if it names no such file, or the file does not load, loading
 * fails with that reason. Otherwise, in this order, each only if the one before it failed:
 *
 * <ol>
 *   <li>the copy bundled in the jar for the running system and architecture ({@code
 *       melvarin/native/windows-x86_64/LibMelvarin.dll}, {@code
 *       melvarin/native/linux-x86_64/libLibMelvarin.so}), unless {@value #SKIP_BUNDLED_PROPERTY}
 *       is {@code true}. It is loaded from this user's cache
 *       folder ({@value #CACHE_DIR_PROPERTY}, by default {@code %LOCALAPPDATA%\melvarin} on
 *       Windows, {@code $XDG_CACHE_HOME/melvarin} or {@code ~/.cache/melvarin} elsewhere), under
 *       a name of its content's, where the first start puts it; each start checks the copy
 *       against the jar's bytes before loading it. Only when no cache folder can be used, it is
 *       copied into a new private folder under {@value #TMPDIR_PROPERTY} (by default {@code
 *       java.io.tmpdir});
 *   <li>{@code System.loadLibrary("LibMelvarin")}, which searches {@code java.library.path}.
 * </ol>
 *
 * <p>Each folder it uses must be this user's, and each folder above it this user's or the
 * administrator's, writable by no one else (or, as {@code /tmp}, with the sticky bit). When every
 * attempt fails, one {@link UnsatisfiedLinkError} names each attempt and why it failed, with
 * {@code os.name} and {@code os.arch}. {@link AIMP} calls {@link #load()} when it is first used;
 * calling it earlier only moves the work (and a possible error) to a moment of one's choosing.
 */
public final class NativeLibrary {
  /**
   * The system property naming the library file to load (an absolute path); when it is set,
   * nothing else is tried.
   */
  public static final String PATH_PROPERTY = "melvarin.library.path";

  /**
   * The system property that, set to {@code true}, skips the copy bundled in the jar: for
   * packagers who install the library themselves where {@code java.library.path} finds it.
   */
  public static final String SKIP_BUNDLED_PROPERTY = "melvarin.library.skipBundled";

  /**
   * The system property naming this user's cache folder for the bundled copy (default: {@code
   * %LOCALAPPDATA%\melvarin} on Windows, {@code $XDG_CACHE_HOME/melvarin} or {@code
   * ~/.cache/melvarin} elsewhere).
   */
  public static final String CACHE_DIR_PROPERTY = "melvarin.cachedir";

  /**
   * The system property naming the folder under which the bundled copy goes when no cache folder
   * can be used (default: {@code java.io.tmpdir}).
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
              System::getProperty, System::getenv, NativeLibrary::openResource, new SystemLinker())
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

  /**
   * Opens a resource of the jar that holds this class: straight from the jar file when the class
   * comes from one (a few milliseconds less at each start than the class loader's search), else
   * through the class loader.
   */
  private static InputStream openResource(String name) throws IOException {
    JarFile jar = ownJar();
    if (jar != null) {
      ZipEntry entry = jar.getEntry(name);
      if (entry == null) {
        jar.close();
        return null;
      }
      InputStream in = jar.getInputStream(entry);
      return new FilterInputStream(in) {
        @Override
        public void close() throws IOException {
          try {
            super.close();
          } finally {
            jar.close();
          }
        }
      };
    }
    return NativeLibrary.class.getResourceAsStream("/" + name);
  }

  private static JarFile ownJar() {
    try {
      CodeSource source = NativeLibrary.class.getProtectionDomain().getCodeSource();
      if (source == null || source.getLocation() == null
          || !"file".equals(source.getLocation().getProtocol())) {
        return null;
      }
      File file = new File(source.getLocation().toURI());
      return file.isFile() ? new JarFile(file, false) : null;
    } catch (IOException | URISyntaxException | RuntimeException e) {
      // Not a jar file of its own (a folder of classes, a jar inside a jar): the class loader.
      return null;
    }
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
