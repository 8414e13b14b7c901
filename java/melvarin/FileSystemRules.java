package melvarin;

import java.io.IOException;
import java.nio.file.FileAlreadyExistsException;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.attribute.FileAttribute;
import java.util.concurrent.atomic.AtomicLong;

/**
 * Who owns what and who may write it, as {@link LibraryLoader} asks before it uses a folder or a
 * file: {@link UnixRules} from the owner and mode of each file (Linux, macOS), {@link
 * WindowsRules} from the owner and the access list. The loader picks one by what the file system
 * tells; where each system wants the folders is its {@link FolderPolicy}.
 */
abstract class FileSystemRules {
  /** Each per-start folder under the temporary base is named so, with a suffix of its own. */
  static final String DIRECTORY_PREFIX = "melvarin-";
  /** How many names a new per-start folder or temporary copy is tried under before giving up. */
  static final int MAX_NAMES = 100;

  /**
   * Names for what the loader creates, which need no secret. A temporary copy is made in a folder
   * that no one else can change; a per-start folder under a shared base is made by an exclusive
   * creation, which fails on whatever stands under its name (a link included) and is then tried
   * under the next name, and it is checked before it is used. A name that others can guess lets
   * them at most take that one name from us. So the names come from the clock and a counter, and
   * no {@code SecureRandom} is seeded: JDK 21 and 25 under Wine 8 end the VM at their first
   * (their seeding asks IPHLPAPI for what Wine lacks), and JDK 17's seeding overflows its JNI
   * frame under {@code -Xcheck:jni}.
   */
  static final class Names {
    private static final AtomicLong counter = new AtomicLong();

    private Names() {}

    /** A name that this VM has not given before and another VM is unlikely to give. */
    static String next() {
      return Long.toHexString(System.nanoTime()) + "-" + counter.incrementAndGet();
    }
  }

  /** Every folder from the root down to {@code real} may be changed only by us or root. */
  abstract void checkChain(Path real) throws IOException, AttemptFailed;

  /** {@code folder} is ours, no link, and (unless a shared base) changed by no one else. */
  abstract void checkOwnFolder(Path folder, boolean sharedBase) throws IOException, AttemptFailed;

  /**
   * The name of this user's own folder in a base that others share, the same at each start: made
   * from their account, never from its name.
   */
  abstract String ownFolderName(Path base) throws IOException, AttemptFailed;

  /** Makes {@code folder}, for this user alone. */
  abstract void makeFolder(Path folder) throws IOException;

  /**
   * A new folder of a name of its own under {@code base}, which only this user may enter: made
   * new, never one that was there (see {@link Names}).
   */
  Path makePerStartFolder(Path base) throws IOException, AttemptFailed {
    for (int attempt = 1;; attempt++) {
      Path folder = base.resolve(DIRECTORY_PREFIX + Names.next());
      try {
        makeFolder(folder);
      } catch (FileAlreadyExistsException e) {
        if (attempt == MAX_NAMES) {
          throw new IOException("each of " + MAX_NAMES + " new names under " + base + " was taken");
        }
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
