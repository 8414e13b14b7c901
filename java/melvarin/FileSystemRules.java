package melvarin;

import java.io.IOException;
import java.nio.file.FileAlreadyExistsException;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.attribute.FileAttribute;
import java.security.SecureRandom;

/**
 * Who owns what and who may write it, as {@link LibraryLoader} asks before it uses a folder or a
 * file: {@link UnixRules} from the owner and mode of each file (Linux, macOS), {@link
 * WindowsRules} from the owner and the access list. The loader picks one by what the file system
 * tells; where each system wants the folders is its {@link FolderPolicy}.
 */
abstract class FileSystemRules {
  /** Each per-start folder under the temporary base is named so, with a random suffix. */
  static final String DIRECTORY_PREFIX = "melvarin-";

  /** Random names, made only when something is created: a warm start needs none. */
  static final class Names {
    private static final SecureRandom random = new SecureRandom();

    private Names() {}

    static String next() {
      return Long.toHexString(random.nextLong());
    }
  }

  /** Every folder from the root down to {@code real} may be changed only by us or root. */
  abstract void checkChain(Path real) throws IOException, AttemptFailed;

  /** {@code folder} is ours, no link, and (unless a shared base) changed by no one else. */
  abstract void checkOwnFolder(Path folder, boolean sharedBase) throws IOException, AttemptFailed;

  /** Makes {@code folder}, for this user alone. */
  abstract void makeFolder(Path folder) throws IOException;

  /** A new folder with a random name under {@code base}, which only this user may enter. */
  Path makePerStartFolder(Path base) throws IOException, AttemptFailed {
    for (;;) {
      Path folder = base.resolve(DIRECTORY_PREFIX + Names.next());
      try {
        makeFolder(folder);
      } catch (FileAlreadyExistsException e) {
        continue;
      }
      checkOwnFolder(folder, false);
      return folder;
    }
  }

  /** Whether {@code file} is a regular file of this user's that no one else may change. */
  abstract boolean isOwnRegularFile(Path file, long size) throws IOException;

  abstract FileAttribute<?>[] readOnlyFileAttributes();

  abstract void makeReadOnly(Path file) throws IOException;

  void deleteOwnFile(Path file) {
    try {
      Files.deleteIfExists(file);
    } catch (IOException e) {
      // Left behind under a name no copy ever has.
    }
  }
}
