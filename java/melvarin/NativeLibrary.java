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
 * Loads the native library LibMelvarin into this VM, once, and tells whether it could.
 *
 * <p>Ask first, in the manner of Netty's {@code Epoll}: {@link #isAvailable()} tells, without
 * an error, whether the library can be loaded here (the player is Windows-only, so an
 * application that runs elsewhere too asks before it reads); {@link #unavailabilityCause()}
 * gives the reason when it cannot, and {@link #ensureAvailability()} throws it. {@link AIMP}
 * never fails to initialise: where the library cannot be loaded, its calls throw an {@link
 * UnsatisfiedLinkError} with the loader's reason, each time, and never a {@code
 * NoClassDefFoundError}.
 *
 * <p>When the system property {@value #PATH_PROPERTY} is set, the absolute file it names is
 * loaded and nothing else is tried: if it names no such file, or the file does not load, loading
 * fails with that reason. Otherwise:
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
 *       java.io.tmpdir}), deleted at exit; on Windows, which deletes no loaded DLL, into this
 *       user's own folder there, checked as the cache is and kept for the next start. When the
 *       jar holds a copy for this system and it can be neither placed nor loaded (a full disk,
 *       say), loading fails with that reason: nothing else is tried;
 *   <li>only when the jar holds no copy for this system, or it is skipped: the library's file
 *       name ({@code libLibMelvarin.so}, {@code LibMelvarin.dll}) in each absolute entry of
 *       {@code java.library.path}, in order. Relative and empty entries, which would name the
 *       current folder, are not searched.
 * </ol>
 *
 * <p>Each folder it uses must be this user's, and each folder above it this user's or the
 * administrator's, writable by no one else (or, as {@code /tmp}, with the sticky bit). When every
 * attempt fails, one {@link UnsatisfiedLinkError} names each attempt and why it failed, with
 * {@code os.name} and {@code os.arch}. Each attempt and its failure is logged at {@code FINE} to
 * the {@code java.util.logging} logger {@code "melvarin"}.
 */
public final class NativeLibrary {
  /**
   * The system property naming the library file to load (an absolute path); when it is set,
   * nothing else is tried.
   */
  public static final String PATH_PROPERTY = LoaderProperties.PATH;

  /**
   * The system property that, set to {@code true}, skips the copy bundled in the jar: for
   * packagers who install the library themselves where {@code java.library.path} finds it.
   */
  public static final String SKIP_BUNDLED_PROPERTY = LoaderProperties.SKIP_BUNDLED;

  /**
   * The system property naming this user's cache folder for the bundled copy (default: {@code
   * %LOCALAPPDATA%\melvarin} on Windows, {@code $XDG_CACHE_HOME/melvarin} or {@code
   * ~/.cache/melvarin} elsewhere).
   */
  public static final String CACHE_DIR_PROPERTY = LoaderProperties.CACHE_DIR;

  /**
   * The system property naming the folder under which the bundled copy goes when no cache folder
   * can be used (default: {@code java.io.tmpdir}).
   */
  public static final String TMPDIR_PROPERTY = LoaderProperties.TMPDIR;

  private static final Object lock = new Object();
  /** Set once, under the lock; read without it by each call once the library is loaded. */
  private static volatile String location;
  private static volatile UnsatisfiedLinkError failure;

  private NativeLibrary() {}

  /**
   * Loads the library unless that has been tried; thread-safe, and the work is done once.
   *
   * @return the loader's error when it could not be loaded, null when it is loaded
   */
  private static UnsatisfiedLinkError tryLoad() {
    if (location != null) {
      return null;
    }
    synchronized (lock) {
      if (location == null && failure == null) {
        try {
          location = new LibraryLoader(
              System::getProperty, System::getenv, NativeLibrary::openResource, new SystemLinker())
                         .load();
        } catch (UnsatisfiedLinkError e) {
          failure = e;
        } catch (RuntimeException | LinkageError e) {
          // Not one of the loader's own failures: kept as the reason, so that AIMP still
          // initialises and every use says why.
          UnsatisfiedLinkError unexpected = new UnsatisfiedLinkError(
              "cannot load the native library " + LibraryLoader.LIBRARY_NAME + ": " + e);
          unexpected.initCause(e);
          failure = unexpected;
        }
      }
      return failure;
    }
  }

  /**
   * Loads the library unless that has been done. Thread-safe; the work is done once, and a
   * failure is remembered and thrown again. The same as {@link #ensureAvailability()}.
   *
   * @throws UnsatisfiedLinkError naming each attempt, when none succeeded
   */
  public static void load() {
    ensureAvailability();
  }

  /**
   * Whether the library is loaded, loading it first if that has not been tried. Never throws:
   * the way to learn, on any system, whether {@link AIMP} can be used here.
   *
   * @return true when the library is loaded in this class loader
   */
  public static boolean isAvailable() {
    return tryLoad() == null;
  }

  /**
   * Why the library cannot be loaded here, loading it first if that has not been tried.
   *
   * @return the loader's error, which names each attempt and its failure, or {@code null} when
   *     the library is loaded
   */
  public static Throwable unavailabilityCause() {
    return tryLoad();
  }

  /**
   * Loads the library unless that has been done, and throws if it cannot be.
   *
   * @throws UnsatisfiedLinkError with the loader's message (each attempt and its failure), each
   *     time it is called where the library cannot be loaded
   */
  public static void ensureAvailability() {
    UnsatisfiedLinkError failed = tryLoad();
    if (failed != null) {
      // A new error, with this caller's stack; the message says it all, once.
      throw new UnsatisfiedLinkError(failed.getMessage());
    }
  }

  /**
   * Where the library was loaded from.
   *
   * @return the attempt that loaded it and the file, or {@code null} when it has not been loaded
   */
  public static String location() {
    return location;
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

  /** Loads into the class loader of this package's classes (System.load goes by its caller). */
  private static final class SystemLinker implements LibraryLoader.Linker {
    @Override
    public void load(String absolutePath) {
      System.load(absolutePath);
    }
  }
}
