package melvarin.cli.overlay;

import java.io.ByteArrayOutputStream;
import java.io.IOException;
import java.io.InputStream;
import java.nio.charset.StandardCharsets;

/**
 * The overlay's files as the server sends them: the page, its script (with the server's table of
 * the page's parameters in it) and its style sheet, and the setup page's three. Read from the
 * jar once for the VM, so that the rules that serve them do no I/O.
 */
final class PageFiles {
  // The page's folder in the jar, named from the jar's root: not a package's name, so that the
  // module does not hide it.
  private static final String RESOURCES = "/melvarin/cli/overlay-page/";
  /** What the page's script holds in place of the table of its parameters. */
  static final String PARAMETERS_MARK = "/* the page's parameters */ null";

  private static volatile PageFiles bundled;

  final byte[] page;
  final byte[] script;
  /** The built-in style sheet. */
  final byte[] style;
  final byte[] setupPage;
  final byte[] setupScript;
  final byte[] setupStyle;

  private PageFiles() throws IOException {
    page = resource("index.html");
    script =
        withParameters(new String(resource("overlay.js"), StandardCharsets.UTF_8), "overlay.js");
    style = resource("overlay.css");
    setupPage = resource("setup.html");
    setupScript =
        withParameters(new String(resource("setup.js"), StandardCharsets.UTF_8), "setup.js");
    setupStyle = resource("setup.css");
  }

  /**
   * The files of the jar, read at the first call.
   *
   * @throws IOException if one is missing, or a script has no place for the parameters
   */
  static PageFiles bundled() throws IOException {
    PageFiles files = bundled;
    if (files == null) {
      synchronized (PageFiles.class) {
        files = bundled;
        if (files == null) {
          files = new PageFiles();
          bundled = files;
        }
      }
    }
    return files;
  }

  /** A script of the page's with the server's table of the page's parameters in its place. */
  private static byte[] withParameters(String code, String name) throws IOException {
    if (!code.contains(PARAMETERS_MARK)) {
      throw new IOException("the overlay's " + name + " has no place for its parameters");
    }
    return code.replace(PARAMETERS_MARK, PageParameter.json()).getBytes(StandardCharsets.UTF_8);
  }

  private static byte[] resource(String name) throws IOException {
    try (InputStream in = PageFiles.class.getResourceAsStream(RESOURCES + name)) {
      if (in == null) {
        throw new IOException("the overlay's " + name + " is missing from the jar");
      }
      ByteArrayOutputStream bytes = new ByteArrayOutputStream();
      byte[] buffer = new byte[8192];
      for (int n; (n = in.read(buffer)) > 0;) {
        bytes.write(buffer, 0, n);
      }
      return bytes.toByteArray();
    }
  }
}
