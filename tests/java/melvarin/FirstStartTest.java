package melvarin;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.IOException;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.util.Arrays;
import java.util.List;
import java.util.concurrent.TimeUnit;
import java.util.stream.Collectors;
import java.util.stream.Stream;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.Timeout;

/**
 * The jar's first start, and the next, as a user makes them: {@code java -jar melvarin.jar}, in a
 * VM with no security provider but the JDK's own. Under Wine the other groups give each VM a
 * provider of the tests' (see UrandomProvider); this one gives it neither to its own VM nor to the
 * VMs it starts, so that a SecureRandom seeded anywhere on the way ends JDK 21 and 25 (Wine 8
 * lacks the IPHLPAPI call of their seeding) and, on JDK 17, gives a -Xcheck:jni warning from the
 * network interfaces that the seeding asks. Nothing here may seed one either: the folder is made
 * without JUnit's @TempDir, whose name comes from a SecureRandom.
 */
class FirstStartTest {
  private static Path scratch() throws IOException {
    return Files.createDirectories(Paths.get(System.getProperty("java.io.tmpdir"))
                                       .resolve("first-start-" + System.nanoTime()));
  }

  private static List<Path> entries(Path folder) throws IOException {
    try (Stream<Path> entries = Files.list(folder)) {
      return entries.collect(Collectors.toList());
    }
  }

  /** Two VMs one after the other, which under Wine on two busy cores take more than the default. */
  @Test
  @Timeout(value = 60, unit = TimeUnit.SECONDS)
  void theJarsFirstStartPutsTheLibraryInTheCacheAndReadsThePlayer() throws Exception {
    Path scratch = scratch();
    Path cache = scratch.resolve("cache");
    List<String> options = Arrays.asList("-Dmelvarin.cachedir=" + cache,
        "-Dmelvarin.tmpdir=" + scratch.resolve("extract"),
        "-Djava.library.path=" + Platform.nowhere());
    for (String start : new String[] {"first", "second"}) {
      JavaVm.Result result = JavaVm.jarAsTyped(JavaVm.jar(), options).run();
      // Another group may have a stand-in player running in this prefix, or none.
      assertTrue((result.exit == 1 && result.err.equals("player not running\n"))
              || (result.exit == 0 && result.out.startsWith("Artist: ")),
          () -> "the " + start + " start: " + result);
      List<Path> copies = entries(cache);
      assertEquals(1, copies.size(), () -> "the " + start + " start left " + copies);
      assertTrue(copies.get(0).getFileName().toString().startsWith("LibMelvarin-")
              || copies.get(0).getFileName().toString().startsWith("libLibMelvarin-"),
          copies::toString);
    }
  }
}
