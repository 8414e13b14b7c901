package melvarin;

/**
 * The names of the loader's system properties, which {@link NativeLibrary} publishes as its
 * constants and {@link LibraryLoader} and the rules of each system read.
 */
final class LoaderProperties {
  /** The library file to load (an absolute path); when it is set, nothing else is tried. */
  static final String PATH = "melvarin.library.path";
  /** {@code true} skips the copy bundled in the jar. */
  static final String SKIP_BUNDLED = "melvarin.library.skipBundled";
  /** This user's cache folder for the bundled copy. */
  static final String CACHE_DIR = "melvarin.cachedir";
  /** The folder under which the bundled copy goes when no cache folder can be used. */
  static final String TMPDIR = "melvarin.tmpdir";

  private LoaderProperties() {}
}
