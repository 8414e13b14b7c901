package melvarin;

import java.nio.file.Path;
import java.nio.file.Paths;
import java.util.function.Function;

/**
 * Where one system wants the loader's folders, from the system properties and the environment:
 * its default cache folder, whether this VM can load a library from a folder, and the base of a
 * copy when no cache folder can be used. {@link UnixRules.Policy} and {@link
 * WindowsRules.Policy} are the two; {@link LibraryLoader} picks one by {@code os.name}.
 */
abstract class FolderPolicy {
  final Function<String, String> properties;
  final Function<String, String> environment;

  FolderPolicy(Function<String, String> properties, Function<String, String> environment) {
    this.properties = properties;
    this.environment = environment;
  }

  /** The cache folder when {@value LoaderProperties#CACHE_DIR} is not set. */
  abstract Path defaultCacheFolder() throws AttemptFailed;

  /**
   * {@code folder}, unless this VM could not load a library from a file in it.
   *
   * @throws AttemptFailed saying why it could not
   */
  Path loadable(Path folder) throws AttemptFailed {
    return folder;
  }

  /**
   * The folder under which a copy goes when no cache folder can be used, given the temporary
   * base ({@value LoaderProperties#TMPDIR} or {@code java.io.tmpdir}): the base itself, unless
   * the system has a better one.
   */
  Path baseFor(Path temporaryBase) {
    return temporaryBase;
  }

  /**
   * Whether a copy that goes under the base goes into this user's own folder there, kept for the
   * next start, rather than into a new folder of this start's that is deleted at exit. Not here:
   * where a loaded library can be deleted, nothing of a start's is left behind.
   */
  boolean keepsOwnFolderUnderTheBase() {
    return false;
  }

  /** {@code value} as an absolute path, or why it is none; {@code what} names it. */
  static Path absolute(String value, String what) throws AttemptFailed {
    if (value == null || value.isEmpty()) {
      throw new AttemptFailed(what + " is not set");
    }
    Path path;
    try {
      path = Paths.get(value);
    } catch (RuntimeException e) {
      throw new AttemptFailed(what + " is not a path: " + value);
    }
    if (!path.isAbsolute()) {
      throw new AttemptFailed(what + " is not an absolute path: " + value);
    }
    return path;
  }
}
