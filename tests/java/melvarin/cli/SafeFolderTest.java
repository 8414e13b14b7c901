package melvarin.cli;

import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static org.junit.jupiter.api.Assumptions.assumeTrue;

import java.io.IOException;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import org.junit.jupiter.api.Test;

/** {@link SafeFolder#readOwnFile}: what it reads of a file whose size is not what it holds. */
class SafeFolderTest {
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
