package melvarin.cli.command;

import java.io.IOException;
import java.io.PrintStream;
import java.nio.file.Files;
import java.nio.file.LinkOption;
import java.nio.file.Path;
import java.nio.file.attribute.BasicFileAttributes;
import java.util.function.Consumer;
import melvarin.cli.files.SafeFolder;
import melvarin.cli.overlay.OverlaySettings;

/**
 * The style sheet of {@code --css}, read again when it changes: at each {@link #look} a cheap
 * look at the name (its file's size, modification time and identity, the link itself if it is
 * one) and, when that differs from the last version's, a read with the same rules as at start
 * ({@link SafeFolder#readOwnFile}). A version that cannot be read or is refused is told once on
 * standard error and the last good one stays.
 */
final class StyleSheetFile {
  private final Path file;
  private final PrintStream err;
  private final Consumer<byte[]> changed;
  /** What the last look saw at the name; a version is read once per change of it. */
  private String seen;

  private StyleSheetFile(Path file, String seen, PrintStream err, Consumer<byte[]> changed) {
    this.file = file;
    this.seen = seen;
    this.err = err;
    this.changed = changed;
  }

  /**
   * Reads the sheet for the start of the server.
   *
   * @param changed told each new good version, on the thread that calls {@link #look}
   * @return the sheet, whose {@link #first} is its bytes now
   * @throws IOException if it cannot be read or is refused, as at start
   */
  static StyleSheetFile open(Path file, PrintStream err, Consumer<byte[]> changed)
      throws IOException {
    // The look before the read: a change while it is read is seen at the next look.
    StyleSheetFile sheet = new StyleSheetFile(file, stamp(file), err, changed);
    sheet.first = SafeFolder.readOwnFile(file, OverlaySettings.MAX_CSS_BYTES);
    return sheet;
  }

  /** The sheet as it was read at start. */
  byte[] first;

  /** Reads the sheet again if its name shows a change, and hands on a good new version. */
  void look() {
    String now = stamp(file);
    if (now.equals(seen)) {
      return;
    }
    seen = now;
    byte[] bytes;
    try {
      bytes = SafeFolder.readOwnFile(file, OverlaySettings.MAX_CSS_BYTES);
    } catch (IOException e) {
      err.println("melvarin: --css: cannot read " + file + " again: " + e.getMessage()
          + "; the overlay keeps the style sheet it has");
      return;
    }
    changed.accept(bytes);
  }

  /** The file at the name as a look tells it apart, or why there is none. */
  private static String stamp(Path file) {
    try {
      BasicFileAttributes attributes =
          Files.readAttributes(file, BasicFileAttributes.class, LinkOption.NOFOLLOW_LINKS);
      return attributes.size() + " " + attributes.lastModifiedTime() + " " + attributes.fileKey()
          + " " + attributes.isRegularFile();
    } catch (IOException e) {
      return "none: " + e;
    }
  }
}
