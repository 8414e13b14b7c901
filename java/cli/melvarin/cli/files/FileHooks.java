package melvarin.cli.files;

import java.nio.file.Path;
import java.util.function.Consumer;

/**
 * What the tests do at the moments of a write or a read that another user could use, each told
 * the path concerned: {@link AtomicFile#write(Path, String, FileHooks)}, {@link History#open(Path,
 * String, java.time.Clock, java.io.PrintStream, FileHooks)} and {@link SafeFolder#readOwnFile(Path,
 * int, FileHooks)} are handed one. The tool's own calls hand none.
 */
final class FileHooks {
  private static final Consumer<Path> NOTHING = path -> {};

  /** FILE's folder once {@link AtomicFile} has looked at it, before it is opened. */
  Consumer<Path> folderLookedAt = NOTHING;
  /** The private folder's path just after it is made. */
  Consumer<Path> privateFolderMade = NOTHING;
  /** The private folder's path once its file key is taken, before it is opened. */
  Consumer<Path> privateFolderKeyed = NOTHING;
  /** The private folder's path once the new file has left it. */
  Consumer<Path> privateFolderEmptied = NOTHING;
  /** A new target's temporary file's name once it is made. */
  Consumer<Path> temporaryFileMade = NOTHING;
  /** The history's real path once {@link History#open} has checked it, before it is opened. */
  Consumer<Path> checkedBeforeOpening = NOTHING;
  /** The file's path once {@link SafeFolder#readOwnFile} has opened it. */
  Consumer<Path> fileOpened = NOTHING;

  /** Hooks that do nothing. */
  static FileHooks none() {
    return new FileHooks();
  }
}
