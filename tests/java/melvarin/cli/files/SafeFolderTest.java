package melvarin.cli.files;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static org.junit.jupiter.api.Assumptions.assumeTrue;

import java.io.IOException;
import java.io.UncheckedIOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.nio.file.StandardCopyOption;
import melvarin.Platform;
import org.junit.jupiter.api.AfterEach;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;

/**
 * {@link SafeFolder#readOwnFile}: what it reads of a file whose size is not what it holds, or
 * that another file replaces while it is read.
 */
class SafeFolderTest {
  @TempDir Path temp;

  @AfterEach
  void noHook() {
    SafeFolder.fileOpened = null;
  }

  @Test
  void aFileReplacedWhileItIsReadIsRefused() throws IOException {
    // Where a file has no key (Windows), its identity cannot be told.
    assumeTrue(Platform.posix(), Platform.POSIX_ONLY);
    Path css = Files.write(temp.resolve("style.css"), ".mine {}".getBytes(StandardCharsets.UTF_8));
    Path other = Files.write(temp.resolve("other"), ".other {}".getBytes(StandardCharsets.UTF_8));
    SafeFolder.fileOpened = opened -> {
      try {
        Files.move(
            other, opened, StandardCopyOption.REPLACE_EXISTING, StandardCopyOption.ATOMIC_MOVE);
      } catch (IOException e) {
        throw new UncheckedIOException(e);
      }
    };
    IOException refused = assertThrows(IOException.class, () -> SafeFolder.readOwnFile(css, 1024));
    assertTrue(refused.getMessage().endsWith("was replaced while it was read"), refused::toString);
    // Without the replacement the same read goes through.
    SafeFolder.fileOpened = null;
    assertEquals(
        ".other {}", new String(SafeFolder.readOwnFile(css, 1024), StandardCharsets.UTF_8));
  }

  /**
   * A file of this user's whose size says less than it holds, as one that grows between the
   * look at its size and the read does: Linux's /proc/self/status says 0 bytes and holds far
   * more than the limit. It is refused as too large, never cut at the limit.
   */
  @Test
  void aFileThatHoldsMoreThanTheLimitIsRefusedThoughItsSizeSaidLess() throws IOException {
    Path status = Paths.get("/proc/self/status");
    assumeTrue(Files.isRegularFile(status) && SafeFolder.me() >= 0, "Linux's /proc");
    int limit = 64;
    assumeTrue(Files.size(status) <= limit, "a size that says less than it holds");
    IOException refused =
        assertThrows(IOException.class, () -> SafeFolder.readOwnFile(status, limit));
    assertTrue(refused.getMessage().endsWith("is larger than 64 bytes"), refused::toString);
  }
}
