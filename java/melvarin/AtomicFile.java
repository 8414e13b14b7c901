package melvarin;

import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.AccessDeniedException;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.StandardCopyOption;
import java.nio.file.attribute.PosixFilePermissions;

/** Replaces a file's text in one step, so that a reader sees the old text or the new, whole. */
final class AtomicFile {
  private static final int RENAME_ATTEMPTS = 20;
  private static final long RENAME_RETRY_MILLIS = 10;

  private AtomicFile() {}

  /**
   * Writes {@code text} as UTF-8 to a temporary file in the target's folder, then renames it over
   * the target. On Windows a reader holding the target open can refuse the rename for a moment;
   * it is retried for a short while.
   */
  static void write(Path target, String text) throws IOException {
    Path absolute = target.toAbsolutePath();
    Path folder = absolute.getParent();
    Path temporary = Files.createTempFile(folder, "." + absolute.getFileName() + ".", ".tmp");
    try {
      Files.write(temporary, text.getBytes(StandardCharsets.UTF_8));
      if (Files.getFileStore(folder).supportsFileAttributeView("posix")) {
        // A text file for other programs to read, not the private mode of a temporary file.
        Files.setPosixFilePermissions(temporary, PosixFilePermissions.fromString("rw-r--r--"));
      }
      for (int attempt = 1;; attempt++) {
        try {
          Files.move(temporary, absolute, StandardCopyOption.ATOMIC_MOVE,
              StandardCopyOption.REPLACE_EXISTING);
          return;
        } catch (AccessDeniedException e) {
          if (attempt == RENAME_ATTEMPTS) {
            throw e;
          }
          sleep(RENAME_RETRY_MILLIS);
        }
      }
    } finally {
      Files.deleteIfExists(temporary);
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
