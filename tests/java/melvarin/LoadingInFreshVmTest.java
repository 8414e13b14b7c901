package melvarin;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.IOException;
import java.nio.channels.FileChannel;
import java.nio.channels.FileLock;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.StandardOpenOption;
import java.nio.file.attribute.FileTime;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.concurrent.TimeUnit;
import java.util.stream.Collectors;
import java.util.stream.Stream;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;

/**
 * The loader for real: each case a Java VM of its own (a library loads once per class loader),
 * which makes its first call and tells where the library came from.
 */
class LoadingInFreshVmTest {
  @TempDir Path temp;

  private static Path library() {
    return JavaVm.bin().resolve("libLibMelvarin.so");
  }

  private static Path testClasses() {
    return JavaVm.built("melvarin.tests.jar");
  }

  private JavaVm.Result probe(Path jar, String... options) throws Exception {
    List<String> all = new ArrayList<>(Arrays.asList(options));
    all.add("-Dmelvarin.tmpdir=" + temp.resolve("extract"));
    return JavaVm.main(all, Arrays.asList(testClasses(), jar), "melvarin.LoaderProbe").run();
  }

  @Test
  void sixteenThreadsAtFirstUseLoadOneCopy() throws Exception {
    List<String> options = Arrays.asList(
        "-Djava.library.path=/nowhere", "-Dmelvarin.tmpdir=" + temp.resolve("extract"));
    JavaVm.Result result = JavaVm
                               .main(options, Arrays.asList(testClasses(), JavaVm.jar()),
                                   "melvarin.LoaderProbe", "concurrent")
                               .run();
    assertEquals(0, result.exit, result::toString);
    assertTrue(result.out.startsWith("directories 1\nloaded from copy bundled"), result::toString);
  }

  private List<Path> extractionDirectories() throws IOException {
    Path base = temp.resolve("extract");
    if (!Files.isDirectory(base)) {
      return new ArrayList<>();
    }
    try (Stream<Path> entries = Files.list(base)) {
      return entries.collect(Collectors.toList());
    }
  }

  @Test
  void thePropertysFileIsLoadedFirst() throws Exception {
    JavaVm.Result result =
        probe(JavaVm.jar(), "-Dmelvarin.library.path=" + library(), "-Djava.library.path=/nowhere");
    assertEquals(0, result.exit, result::toString);
    assertEquals(
        "loaded from system property melvarin.library.path: " + library(), result.out.trim());
    assertEquals(0, extractionDirectories().size(), "nothing is extracted");
  }

  @Test
  void theBundledCopyIsExtractedLoadedAndRemovedAtExit() throws Exception {
    JavaVm.Result result = probe(JavaVm.jar(), "-Djava.library.path=/nowhere");
    assertEquals(0, result.exit, result::toString);
    String prefix =
        "loaded from copy bundled in the jar (melvarin/native/linux-x86_64/libLibMelvarin.so): ";
    assertTrue(result.out.startsWith(prefix), result::toString);
    Path file = Path.of(result.out.trim().substring(prefix.length()));
    assertEquals(temp.resolve("extract"), file.getParent().getParent());
    assertFalse(Files.exists(file.getParent()), "the copy and its folder are gone after exit");
  }

  @Test
  void theSystemSearchIsTheLastResort() throws Exception {
    JavaVm.Result result =
        probe(JavaVm.built("melvarin.classes.jar"), "-Djava.library.path=" + JavaVm.bin());
    assertEquals(0, result.exit, result::toString);
    assertEquals("loaded from System.loadLibrary(\"LibMelvarin\"): found in java.library.path",
        result.out.trim());
  }

  @Test
  void whenAllFailTheErrorListsEveryAttempt() throws Exception {
    JavaVm.Result result = probe(JavaVm.built("melvarin.classes.jar"),
        "-Dmelvarin.library.path=relative/libLibMelvarin.so", "-Djava.library.path=/nowhere");
    assertEquals(3, result.exit, result::toString);
    String out = result.out;
    assertTrue(out.contains("os.name=" + System.getProperty("os.name")), out);
    assertTrue(out.contains("os.arch=" + System.getProperty("os.arch")), out);
    assertTrue(out.contains("1. system property melvarin.library.path: not an absolute path: "
                   + "relative/libLibMelvarin.so"),
        out);
    assertTrue(out.contains("2. copy bundled in the jar "
                   + "(melvarin/native/linux-x86_64/libLibMelvarin.so): not in the jar"),
        out);
    assertTrue(out.contains("3. System.loadLibrary(\"LibMelvarin\"): no LibMelvarin in "
                   + "java.library.path"),
        out);
  }

  @Test
  void staleCopiesGoButOnesHeldByAnotherVmStay() throws Exception {
    Path base = Files.createDirectories(temp.resolve("extract"));
    FileTime old = FileTime.fromMillis(System.currentTimeMillis() - TimeUnit.DAYS.toMillis(1));
    Path stale = Files.createDirectories(base.resolve("melvarin-1234"));
    Files.write(stale.resolve("libLibMelvarin-1.so"), new byte[] {1});
    Files.createFile(stale.resolve(".lock"));
    Files.setLastModifiedTime(stale, old);
    Path held = Files.createDirectories(base.resolve("melvarin-5678"));
    Files.write(held.resolve("libLibMelvarin-2.so"), new byte[] {2});
    Files.createFile(held.resolve(".lock"));
    Files.setLastModifiedTime(held, old);

    JavaVm.Result result;
    try (FileChannel channel = FileChannel.open(held.resolve(".lock"), StandardOpenOption.WRITE);
         FileLock lock = channel.lock()) {
      result = probe(JavaVm.jar(), "-Djava.library.path=/nowhere");
    }
    assertEquals(0, result.exit, result::toString);
    assertFalse(Files.exists(stale), "the stale copy is removed");
    assertTrue(Files.exists(held.resolve("libLibMelvarin-2.so")), "the held copy stays");
  }
}
