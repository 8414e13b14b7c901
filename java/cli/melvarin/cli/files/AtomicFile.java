package melvarin.cli.files;

import java.io.IOException;
import java.nio.ByteBuffer;
import java.nio.channels.SeekableByteChannel;
import java.nio.charset.StandardCharsets;
import java.nio.file.AccessDeniedException;
import java.nio.file.DirectoryStream;
import java.nio.file.FileAlreadyExistsException;
import java.nio.file.Files;
import java.nio.file.LinkOption;
import java.nio.file.NoSuchFileException;
import java.nio.file.OpenOption;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.nio.file.SecureDirectoryStream;
import java.nio.file.StandardCopyOption;
import java.nio.file.StandardOpenOption;
import java.nio.file.attribute.BasicFileAttributeView;
import java.nio.file.attribute.BasicFileAttributes;
import java.nio.file.attribute.FileAttribute;
import java.nio.file.attribute.PosixFileAttributeView;
import java.nio.file.attribute.PosixFileAttributes;
import java.nio.file.attribute.PosixFilePermission;
import java.nio.file.attribute.PosixFilePermissions;
import java.nio.file.attribute.UserPrincipal;
import java.util.Arrays;
import java.util.HashSet;
import java.util.Objects;
import java.util.Set;
import java.util.concurrent.ThreadLocalRandom;
import java.util.function.Consumer;

/**
 * Replaces a file's text in one step, so that a reader sees the old text or the new, whole. The
 * text is written only through a file that this call creates: in a folder that others may write
 * to, a name they planted is never opened, and no link is followed. The folder is found by
 * {@link SafeFolder#resolve} (a folder above it that others can change is refused) and, where the
 * system offers directory handles, opened once: the target is looked up, the new file made and
 * renamed over the target through that handle, and a target that is not a regular file (a link,
 * a FIFO, a device) is refused, never replaced.
 */
public final class AtomicFile {
  private static final int RENAME_ATTEMPTS = 20;
  private static final long RENAME_RETRY_MILLIS = 10;
  private static final int NAME_ATTEMPTS = 100;
  private static final Set<PosixFilePermission> PRIVATE_FOLDER =
      PosixFilePermissions.fromString("rwx------");

  private AtomicFile() {}

  /**
   * The varying part of a temporary name. It need not be secret: each name is created new and
   * never opened when it is there already, so a name that someone guessed and planted costs one
   * more try, nothing else. Hence no SecureRandom, whose first seeding ends a Windows VM under
   * Wine (JDK 21 and later).
   */
  private static String uniquePart() {
    return Long.toHexString(ThreadLocalRandom.current().nextLong());
  }

  /**
   * Writes {@code text} as UTF-8 to a new temporary file in the target's folder, created with no
   * link followed and with the target's present mode (or, for a new target, the mode that the
   * process gives new files), then renames it over the target. On Windows a reader holding the
   * target open can refuse the rename for a moment; it is retried for a short while.
   *
   * @throws IOException also when a folder above the target's can be changed by others, or when
   *     the target is not a regular file
   */
  public static void write(Path target, String text) throws IOException {
    Path absolute = target.toAbsolutePath();
    // The real folder, each folder on the way to it one that no one else can change.
    Path folder = SafeFolder.resolve(absolute.getParent(), true);
    absolute = folder.resolve(absolute.getFileName());
    byte[] bytes = text.getBytes(StandardCharsets.UTF_8);
    if (Files.getFileStore(folder).supportsFileAttributeView("posix")
        && writeThroughFolder(folder, absolute.getFileName(), bytes)) {
      return;
    }
    // No directory handles here (Windows): the file gets the mode that new files get, and the
    // name is replaced by path.
    FileAttribute<?>[] attributes = new FileAttribute<?>[ 0 ];
    Set<OpenOption> options = new HashSet<>(Arrays.<OpenOption>asList(
        StandardOpenOption.CREATE_NEW, StandardOpenOption.WRITE, LinkOption.NOFOLLOW_LINKS));
    Path temporary = null;
    SeekableByteChannel out = null;
    for (int attempt = 1; out == null; attempt++) {
      temporary = folder.resolve("." + absolute.getFileName() + "." + uniquePart() + ".tmp");
      try {
        out = Files.newByteChannel(temporary, options, attributes);
      } catch (FileAlreadyExistsException e) {
        if (attempt == NAME_ATTEMPTS) {
          throw e;
        }
      }
    }
    boolean renamed = false;
    try {
      try (SeekableByteChannel channel = out) {
        ByteBuffer buffer = ByteBuffer.wrap(bytes);
        while (buffer.hasRemaining()) channel.write(buffer);
      }
      for (int attempt = 1;; attempt++) {
        try {
          Files.move(temporary, absolute, StandardCopyOption.ATOMIC_MOVE,
              StandardCopyOption.REPLACE_EXISTING);
          renamed = true;
          return;
        } catch (AccessDeniedException e) {
          if (attempt == RENAME_ATTEMPTS) {
            throw e;
          }
          sleep(RENAME_RETRY_MILLIS);
        }
      }
    } finally {
      if (!renamed) {
        // Removes the name only: a link planted there is removed, never what it points to.
        Files.deleteIfExists(temporary);
      }
    }
  }

  /** Called with the private folder's path just after it is made; for the tests. */
  static volatile Consumer<Path> privateFolderMade;
  /**
   * Called with the private folder's path once its file key is taken, before it is opened; for
   * the tests.
   */
  static volatile Consumer<Path> privateFolderKeyed;
  /** Called with the private folder's path once the new file has left it; for the tests. */
  static volatile Consumer<Path> privateFolderEmptied;
  /** Called with a new target's temporary file's name once it is made; for the tests. */
  static volatile Consumer<Path> temporaryFileMade;

  /**
   * Writes through a handle of the folder, opened once: the target's present kind and mode are
   * looked up through it without following a link (a target that is not a regular file is
   * refused, never replaced), and the new file is renamed over the target through it. A new
   * target is created there with the mode that the process gives new files. An existing one's
   * mode may hold bits that the umask takes off a new file, so it has to be set again after the
   * creation; Java can do that only by name, and a name in a folder that others may write to can
   * be a link by then (some JDKs follow it even when told not to). So that file is made in a
   * private folder of this user's, made in the folder and checked through the handle to be the
   * one made (this user's, rwx------, empty, the same file) before anything is put in it. Nothing
   * is deleted that this call did not make. Returns false where the system offers no such
   * handles.
   */
  private static boolean writeThroughFolder(Path folder, Path name, byte[] bytes)
      throws IOException {
    UserPrincipal me = currentUser();
    if (me == null) {
      return false;
    }
    BasicFileAttributes expected =
        Files.readAttributes(folder, BasicFileAttributes.class, LinkOption.NOFOLLOW_LINKS);
    try (DirectoryStream<Path> stream = Files.newDirectoryStream(folder)) {
      if (!(stream instanceof SecureDirectoryStream)) {
        return false;
      }
      SecureDirectoryStream<Path> parent = (SecureDirectoryStream<Path>) stream;
      Object opened =
          parent.getFileAttributeView(BasicFileAttributeView.class).readAttributes().fileKey();
      if (!Objects.equals(opened, expected.fileKey())) {
        throw new IOException(folder + " was replaced while it was opened");
      }
      PosixFileAttributes present;
      try {
        present =
            parent
                .getFileAttributeView(name, PosixFileAttributeView.class, LinkOption.NOFOLLOW_LINKS)
                .readAttributes();
      } catch (NoSuchFileException e) {
        present = null;
      }
      if (present != null && !present.isRegularFile()) {
        throw new IOException(folder.resolve(name) + " is not a regular file ("
            + SafeFolder.kind(present) + "): it is not replaced");
      }
      if (present == null) {
        writeNew(parent, name, bytes);
      } else {
        writeInPrivateFolder(parent, folder, name, bytes, present.permissions(), me);
      }
      return true;
    }
  }

  /** A new target: a new file through the handle, renamed over the name through it. */
  private static void writeNew(SecureDirectoryStream<Path> parent, Path name, byte[] bytes)
      throws IOException {
    Set<OpenOption> options = new HashSet<>(Arrays.<OpenOption>asList(
        StandardOpenOption.CREATE_NEW, StandardOpenOption.WRITE, LinkOption.NOFOLLOW_LINKS));
    Path temporary = null;
    SeekableByteChannel out = null;
    for (int attempt = 1; out == null; attempt++) {
      temporary = name.getFileSystem().getPath("." + name + "." + uniquePart() + ".tmp");
      try {
        out = parent.newByteChannel(temporary, options);
      } catch (FileAlreadyExistsException e) {
        if (attempt == NAME_ATTEMPTS) {
          throw e;
        }
      }
    }
    Object made = null;
    boolean moved = false;
    try {
      made = key(parent, temporary);
      Consumer<Path> hook = temporaryFileMade;
      if (hook != null) {
        hook.accept(temporary);
      }
      try (SeekableByteChannel channel = out) {
        ByteBuffer buffer = ByteBuffer.wrap(bytes);
        while (buffer.hasRemaining()) channel.write(buffer);
      }
      parent.move(temporary, parent, name);
      moved = true;
    } finally {
      out.close();
      if (!moved && made != null && made.equals(key(parent, temporary))) {
        try {
          parent.deleteFile(temporary);
        } catch (IOException e) {
          // Gone already.
        }
      }
    }
  }

  private static void writeInPrivateFolder(SecureDirectoryStream<Path> parent, Path folder,
      Path name, byte[] bytes, Set<PosixFilePermission> mode, UserPrincipal me) throws IOException {
    Path own = null;
    for (int attempt = 1; own == null; attempt++) {
      Path candidate = folder.getFileSystem().getPath("." + name + "." + uniquePart() + ".d");
      try {
        // Made by path: the folder's path leads nowhere else, since no one else can change a
        // folder on the way to it (SafeFolder); there is no mkdirat in Java.
        Files.createDirectory(
            folder.resolve(candidate), PosixFilePermissions.asFileAttribute(PRIVATE_FOLDER));
        own = candidate;
      } catch (FileAlreadyExistsException e) {
        if (attempt == NAME_ATTEMPTS) {
          throw e;
        }
      }
    }
    Consumer<Path> hook = privateFolderMade;
    if (hook != null) {
      hook.accept(folder.resolve(own));
    }
    Object made = key(parent, own);
    Consumer<Path> keyed = privateFolderKeyed;
    if (keyed != null) {
      keyed.accept(folder.resolve(own));
    }
    boolean ours = false;
    try (SecureDirectoryStream<Path> inside =
             parent.newDirectoryStream(own, LinkOption.NOFOLLOW_LINKS)) {
      // Whatever stands at that name now: only the folder just made will do, this user's,
      // that no one else may change, and empty.
      PosixFileAttributes attributes =
          inside.getFileAttributeView(PosixFileAttributeView.class).readAttributes();
      if (!attributes.isDirectory() || !attributes.owner().equals(me)
          || !attributes.permissions().equals(PRIVATE_FOLDER)
          || !Objects.equals(attributes.fileKey(), made) || inside.iterator().hasNext()) {
        throw new IOException("the temporary folder " + folder.resolve(own) + " was replaced");
      }
      ours = true;
      writeThrough(inside, parent, name, bytes, mode);
      Consumer<Path> emptied = privateFolderEmptied;
      if (emptied != null) {
        emptied.accept(folder.resolve(own));
      }
    } finally {
      if (ours && made != null && made.equals(key(parent, own))) {
        try {
          parent.deleteDirectory(own);
        } catch (IOException e) {
          // Not empty: left as it is.
        }
      }
    }
  }

  /** The file key of {@code name} in a folder, not following a link; null when it is gone. */
  private static Object key(SecureDirectoryStream<Path> folder, Path name) {
    try {
      return folder
          .getFileAttributeView(name, BasicFileAttributeView.class, LinkOption.NOFOLLOW_LINKS)
          .readAttributes()
          .fileKey();
    } catch (IOException e) {
      return null;
    }
  }

  private static void writeThrough(SecureDirectoryStream<Path> folder,
      SecureDirectoryStream<Path> parent, Path name, byte[] bytes, Set<PosixFilePermission> mode)
      throws IOException {
    Path file = name.getFileSystem().getPath("new");
    Set<OpenOption> options = new HashSet<>(Arrays.<OpenOption>asList(
        StandardOpenOption.CREATE_NEW, StandardOpenOption.WRITE, LinkOption.NOFOLLOW_LINKS));
    boolean created = false;
    boolean moved = false;
    try {
      try (SeekableByteChannel out =
               folder.newByteChannel(file, options, PosixFilePermissions.asFileAttribute(mode))) {
        created = true;
        ByteBuffer buffer = ByteBuffer.wrap(bytes);
        while (buffer.hasRemaining()) out.write(buffer);
      }
      PosixFileAttributeView view = folder.getFileAttributeView(
          file, PosixFileAttributeView.class, LinkOption.NOFOLLOW_LINKS);
      if (!view.readAttributes().permissions().equals(mode)) {
        view.setPermissions(mode);
      }
      folder.move(file, parent, name);
      moved = true;
    } finally {
      if (created && !moved) {
        try {
          folder.deleteFile(file);
        } catch (IOException e) {
          // Already gone.
        }
      }
    }
  }

  /** This process's user, as the owner of its own entry in /proc; null where there is none. */
  private static UserPrincipal currentUser() {
    try {
      return Files.getOwner(Paths.get("/proc/self"));
    } catch (IOException | UnsupportedOperationException e) {
      return null;
    }
  }

  private static void sleep(long millis) throws IOException {
    try {
      Thread.sleep(millis);
    } catch (InterruptedException e) {
      Thread.currentThread().interrupt();
      throw new IOException("interrupted while replacing the file", e);
    }
  }
}
