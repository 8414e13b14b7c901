package melvarin;

import static melvarin.internal.UnixFolders.S_IFDIR;
import static melvarin.internal.UnixFolders.S_IFMT;
import static melvarin.internal.UnixFolders.S_IFREG;
import static melvarin.internal.UnixFolders.S_ISVTX;
import static melvarin.internal.UnixFolders.WRITABLE_BY_OTHERS;

import java.io.IOException;
import java.nio.file.Files;
import java.nio.file.LinkOption;
import java.nio.file.NoSuchFileException;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.nio.file.attribute.FileAttribute;
import java.nio.file.attribute.PosixFilePermissions;
import java.util.Map;
import java.util.function.Function;
import melvarin.internal.UnixFolders;

/**
 * Linux and macOS: the cache folder under {@code $XDG_CACHE_HOME} or {@code ~/.cache} ({@link
 * Policy}), and who may change a folder or a file from its owner and mode (the JDK's "unix"
 * view).
 */
final class UnixRules extends FileSystemRules {
  /**
   * The cache folder {@code $XDG_CACHE_HOME/melvarin} when that variable is an absolute path,
   * else {@code ~/.cache/melvarin}; any folder can be loaded from, and the temporary base is the
   * base of a per-start folder.
   */
  static final class Policy extends FolderPolicy {
    Policy(Function<String, String> properties, Function<String, String> environment) {
      super(properties, environment);
    }

    @Override
    Path defaultCacheFolder() throws AttemptFailed {
      String xdg = environment.apply("XDG_CACHE_HOME");
      if (xdg != null && Paths.get(xdg).isAbsolute()) {
        return Paths.get(xdg, "melvarin");
      }
      return absolute(properties.apply("user.home"), "user.home")
          .resolve(".cache")
          .resolve("melvarin");
    }
  }

  private final int me;

  UnixRules() throws AttemptFailed {
    try {
      me = UnixFolders.currentUser();
    } catch (IOException e) {
      throw new AttemptFailed(e.getMessage(), e);
    }
  }

  private static Map<String, Object> attributes(Path path) throws IOException {
    return Files.readAttributes(path, "unix:uid,mode,size", LinkOption.NOFOLLOW_LINKS);
  }

  private static String mode(int mode) {
    return UnixFolders.permissions(mode);
  }

  /** {@code melvarin-user-} and this user's uid. */
  @Override
  String ownFolderName(Path base) {
    return DIRECTORY_PREFIX + "user-" + me;
  }

  @Override
  void checkChain(Path real) throws IOException, AttemptFailed {
    for (Path folder = real; folder != null; folder = folder.getParent()) {
      String refused = UnixFolders.othersMayChange(folder, me);
      if (refused != null) {
        throw new AttemptFailed(refused);
      }
    }
  }

  /**
   * Whether a shared base folder (such as /tmp) may hold a per-start folder of ours: root's or
   * this user's with the sticky bit, so that no one else can rename what we make in it, or this
   * user's and writable by no one else. Whoever runs, root included.
   */
  static boolean isUsableBase(int uid, int mode, int me) {
    boolean sticky = (mode & S_ISVTX) != 0;
    return (uid == me && (mode & WRITABLE_BY_OTHERS) == 0) || ((uid == 0 || uid == me) && sticky);
  }

  @Override
  void checkOwnFolder(Path folder, boolean sharedBase) throws IOException, AttemptFailed {
    Map<String, Object> attributes = attributes(folder);
    int uid = (Integer) attributes.get("uid");
    int mode = (Integer) attributes.get("mode");
    if ((mode & S_IFMT) != S_IFDIR) {
      throw new AttemptFailed(folder + " is not a folder");
    }
    if (sharedBase) {
      if (!isUsableBase(uid, mode, me)) {
        throw new AttemptFailed(folder
            + " is neither this user's own nor root's with the sticky bit (uid " + uid + ", mode "
            + mode(mode) + ")");
      }
      return;
    }
    if (uid != me) {
      throw new AttemptFailed(folder + " belongs to another user (uid " + uid + ")");
    }
    if ((mode & WRITABLE_BY_OTHERS) != 0) {
      throw new AttemptFailed(folder + " may be changed by other users (mode " + mode(mode) + ")");
    }
  }

  @Override
  void makeFolder(Path folder) throws IOException {
    Files.createDirectory(
        folder, PosixFilePermissions.asFileAttribute(PosixFilePermissions.fromString("rwx------")));
  }

  @Override
  boolean isOwnRegularFile(Path file, long size) throws IOException {
    Map<String, Object> attributes;
    try {
      attributes = attributes(file);
    } catch (NoSuchFileException e) {
      return false;
    }
    int mode = (Integer) attributes.get("mode");
    return (mode & S_IFMT) == S_IFREG && (Integer) attributes.get("uid") == me
        && (mode & WRITABLE_BY_OTHERS) == 0 && (Long) attributes.get("size") == size;
  }

  @Override
  FileAttribute<?>[] readOnlyFileAttributes() {
    // The mode applies to later opens: the channel that creates the file may still write it.
    return new FileAttribute<?>[] {
        PosixFilePermissions.asFileAttribute(PosixFilePermissions.fromString("r-x------"))};
  }

  @Override
  void makeReadOnly(Path file) {
    // Read-only from its creation.
  }
}
