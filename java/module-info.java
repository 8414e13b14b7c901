/**
 * Reads the track that the AIMP media player is playing, through a small native library bundled
 * in this module's jar; see the package {@link melvarin}.
 *
 * <p>The library is loaded with {@code System.load}, a restricted method on JDK 22 and later:
 * run with {@code --enable-native-access=melvarin} on the module path, so that the VM does not
 * warn about it. The tool's web overlay uses the JDK's HTTP server, hence {@code jdk.httpserver}.
 */
module melvarin {
  requires jdk.httpserver;
  // The loader's trace and the watcher's warnings; without it they go unlogged.
  requires static java.logging;

  exports melvarin;
}
