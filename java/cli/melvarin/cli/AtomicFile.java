package melvarin.cli;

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
import java.nio.file.attribute.FileAttribute;
import java.nio.file.attribute.PosixFileAttributeView;
import java.nio.file.attribute.PosixFileAttributes;
import java.nio.file.attribute.PosixFilePermission;
import java.nio.file.attribute.PosixFilePermissions;
import java.nio.file.attribute.UserPrincipal;
import java.security.SecureRandom;
import java.util.Arrays;
import java.util.HashSet;
import java.util.Set;

/**
 * Replaces a file's text in one step, so that a reader sees the old text or the new, whole. The
 * text is written only through a file that this call creates: in a folder that others may write
 * to, a name they planted is never opened, and no link is followed.
 */
final class AtomicFile {
  private static final int RENAME_ATTEMPTS = 20;
  private static final long RENAME_RETRY_MILLIS = 10;
  private static final int NAME_ATTEMPTS = 100;
  private static final SecureRandom random = new SecureRandom();
  private static final Set<PosixFilePermission> PRIVATE_FOLDER =
      PosixFilePermissions.fromString("rwx------");

  private AtomicFile() {}

  /**
   * Writes {@code text} as UTF-8 to a new temporary file in the target's folder, created with no
   * link followed and with the target's present mode (or, for a new target, the mode that the
   * process gives new files), then renames it over the target. On Windows a reader holding the
   * target open can refuse the rename for a moment; it is retried for a short while.
   */
  static void write(Path target, String text) throws IOException {
    Path absolute = target.toAbsolutePath();
    Path folder = absolute.getParent();
    byte[] bytes = text.getBytes(StandardCharsets.UTF_8);
    Set<PosixFilePermission> mode = null;
    boolean posix = Files.getFileStore(folder).supportsFileAttributeView("posix");
    if (posix) {
      try {
        mode = Files.getPosixFilePermissions(absolute);
      } catch (NoSuchFileException e) {
        // A new file: the process's default mode.
      }
    }
    if (mode != null && writeInPrivateFolder(folder, absolute.getFileName(), bytes, mode)) {
      return;
    }
    // A new target, or no directory handles here (Windows): the file gets its mode when it is
    // created, less what the umask takes off, and it is not set again by name.
    FileAttribute<?>[] attributes = mode == null
        ? new FileAttribute<?>[ 0 ]
        : new FileAttribute<?>[] {PosixFilePermissions.asFileAttribute(mode)};
    Set<OpenOption> options = new HashSet<>(Arrays.<OpenOption>asList(
        StandardOpenOption.CREATE_NEW, StandardOpenOption.WRITE, LinkOption.NOFOLLOW_LINKS));
    Path temporary = null;
    SeekableByteChannel out = null;
    for (int attempt = 1; out == null; attempt++) {
      temporary = folder.resolve(
          "." + absolute.getFileName() + "." + Long.toHexString(random.nextLong()) + ".tmp");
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

  /**
   * The target's mode may hold bits that the process's umask takes off a new file, so the new
   * file's mode has to be set again after its creation. Java can do that only by name, and a
   * name in a folder that others may write to can be a link by then: some JDKs follow it even
   * when told not to. So the file is made in a private folder of this user's, opened through a
   * directory handle, where no one else can put anything, and moved from there over the target
   * (renameat). Returns false where the system offers no such handles; the caller then writes
   * the plain way, leaving the mode as the umask makes it.
   */
  private static boolean writeInPrivateFolder(
      Path folder, Path name, byte[] bytes, Set<PosixFilePermission> mode) throws IOException {
    UserPrincipal me = currentUser();
    if (me == null) {
      return false;
    }
    try (DirectoryStream<Path> stream = Files.newDirectoryStream(folder)) {
      if (!(stream instanceof SecureDirectoryStream)) {
        return false;
      }
      SecureDirectoryStream<Path> parent = (SecureDirectoryStream<Path>) stream;
      Path own = null;
      for (int attempt = 1; own == null; attempt++) {
        Path candidate = folder.getFileSystem().getPath(
            "." + name + "." + Long.toHexString(random.nextLong()) + ".d");
        try {
          Files.createDirectory(
              folder.resolve(candidate), PosixFilePermissions.asFileAttribute(PRIVATE_FOLDER));
          own = candidate;
        } catch (FileAlreadyExistsException e) {
          if (attempt == NAME_ATTEMPTS) {
            throw e;
          }
        }
      }
      try {
        writeThrough(parent, own, name, bytes, mode, me);
      } finally {
        try {
          parent.deleteDirectory(own);
        } catch (IOException e) {
          // Not empty, or not ours any more: left as it is.
        }
      }
      return true;
    }
  }

  private static void writeThrough(SecureDirectoryStream<Path> parent, Path own, Path name,
      byte[] bytes, Set<PosixFilePermission> mode, UserPrincipal me) throws IOException {
    Path file = own.getFileSystem().getPath("new");
    try (SecureDirectoryStream<Path> folder =
             parent.newDirectoryStream(own, LinkOption.NOFOLLOW_LINKS)) {
      // Whatever stands at that name now: only a folder of this user's that no one else may
      // change will do.
      PosixFileAttributes attributes =
          folder.getFileAttributeView(PosixFileAttributeView.class).readAttributes();
      if (!attributes.owner().equals(me) || !PRIVATE_FOLDER.containsAll(attributes.permissions())
          || !attributes.permissions().contains(PosixFilePermission.OWNER_WRITE)) {
        throw new IOException("the temporary folder " + own + " was replaced");
      }
      Set<OpenOption> options = new HashSet<>(Arrays.<OpenOption>asList(
          StandardOpenOption.CREATE_NEW, StandardOpenOption.WRITE, LinkOption.NOFOLLOW_LINKS));
      boolean moved = false;
      try {
        try (SeekableByteChannel out =
                 folder.newByteChannel(file, options, PosixFilePermissions.asFileAttribute(mode))) {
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
        if (!moved) {
          try {
            folder.deleteFile(file);
          } catch (IOException e) {
            // Never made, or already gone.
          }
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
