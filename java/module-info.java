/**
 * Reads the track that the AIMP media player is playing, through a small native library bundled
 * in this module's jar; see the package {@link melvarin}. The module needs nothing but {@code
 * java.base}.
 *
 * <p>The library is loaded with {@code System.load}, a restricted method on JDK 24 and later (JEP
 * 472): run with {@code --enable-native-access=melvarin} on the module path, so that the VM does
 * not warn about it, or give that option to the launcher of a jlink image with {@code
 * --add-options=--enable-native-access=melvarin}.
 */
module melvarin {
  // The loader's trace and the watcher's warnings; without it they go unlogged.
  requires static java.logging;

  exports melvarin;
  // What the tool shares with the library (its folder rule, its unsafe characters): no API.
  exports melvarin.internal to melvarin.cli;
}
