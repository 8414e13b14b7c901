package melvarin;

import java.io.IOException;
import java.nio.ByteBuffer;
import java.nio.channels.SeekableByteChannel;
import java.nio.charset.StandardCharsets;
import java.nio.file.AccessDeniedException;
import java.nio.file.FileAlreadyExistsException;
import java.nio.file.Files;
import java.nio.file.LinkOption;
import java.nio.file.NoSuchFileException;
import java.nio.file.OpenOption;
import java.nio.file.Path;
import java.nio.file.StandardCopyOption;
import java.nio.file.StandardOpenOption;
import java.nio.file.attribute.FileAttribute;
import java.nio.file.attribute.PosixFileAttributeView;
import java.nio.file.attribute.PosixFilePermission;
import java.nio.file.attribute.PosixFilePermissions;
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
    Set<PosixFilePermission> mode = null;
    boolean posix = Files.getFileStore(folder).supportsFileAttributeView("posix");
    if (posix) {
      try {
        mode = Files.getPosixFilePermissions(absolute);
      } catch (NoSuchFileException e) {
        // A new file: the process's default mode.
      }
    }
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
        ByteBuffer bytes = ByteBuffer.wrap(text.getBytes(StandardCharsets.UTF_8));
        while (bytes.hasRemaining()) channel.write(bytes);
      }
      if (mode != null) {
        // The process's umask may have taken bits off the mode at creation. Set again without
        // following a link: whatever stands at the name now, no other file's mode changes.
        PosixFileAttributeView view = Files.getFileAttributeView(
            temporary, PosixFileAttributeView.class, LinkOption.NOFOLLOW_LINKS);
        if (!view.readAttributes().permissions().equals(mode)) {
          view.setPermissions(mode);
        }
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

  private static void sleep(long millis) throws IOException {
    try {
      Thread.sleep(millis);
    } catch (InterruptedException e) {
      Thread.currentThread().interrupt();
      throw new IOException("interrupted while replacing the file", e);
    }
  }
}
