package melvarin;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertNotEquals;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.ByteArrayInputStream;
import java.io.IOException;
import java.nio.channels.FileChannel;
import java.nio.channels.FileLock;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.StandardOpenOption;
import java.nio.file.attribute.FileTime;
import java.nio.file.attribute.PosixFilePermissions;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.HashMap;
import java.util.List;
import java.util.Map;
import java.util.concurrent.TimeUnit;
import java.util.stream.Collectors;
import java.util.stream.Stream;
import org.junit.jupiter.api.BeforeEach;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.Arguments;
import org.junit.jupiter.params.provider.CsvSource;
import org.junit.jupiter.params.provider.MethodSource;

/**
 * The loader's attempts, one by one, with a fake of the VM's loading calls, so that nothing is
 * really loaded and each case starts afresh.
 */
class LibraryLoaderTest {
  private static final String RESOURCE = "melvarin/native/linux-x86_64/libLibMelvarin.so";
  private static final byte[] LIBRARY =
      "not really a library, but bytes to extract".getBytes(StandardCharsets.US_ASCII);

  @TempDir Path temp;
  private Path base;
  private Path explicitFile;
  private final Map<String, String> properties = new HashMap<>();
  private final Map<String, byte[]> resources = new HashMap<>();
  private final FakeLinker linker = new FakeLinker();

  /** Records the calls; fails those that it is told to, as the VM does. */
  final class FakeLinker implements LibraryLoader.Linker {
    final List<String> calls = new ArrayList<>();
    final List<String> failing = new ArrayList<>();

    String kind(String path) {
      if (path.equals(explicitFile.toString())) {
        return "property";
      }
      if (path.startsWith(base.toString())) {
        return "bundled";
      }
      return "other " + path;
    }

    @Override
    public void load(String absolutePath) {
      String kind = kind(absolutePath);
      calls.add(kind);
      if (failing.contains(kind)) {
        throw new UnsatisfiedLinkError(kind + " refused by the fake");
      }
    }

    @Override
    public void loadLibrary(String name) {
      calls.add("system " + name);
      if (failing.contains("system")) {
        throw new UnsatisfiedLinkError("no " + name + " in java.library.path");
      }
    }
  }

  @BeforeEach
  void setUp() throws IOException {
    base = temp.resolve("extract");
    explicitFile = Files.write(temp.resolve("explicit.so"), LIBRARY);
    properties.put("os.name", "Linux");
    properties.put("os.arch", "amd64");
    properties.put("java.io.tmpdir", temp.resolve("unused-tmpdir").toString());
    properties.put("java.library.path", "/nowhere");
    properties.put(NativeLibrary.TMPDIR_PROPERTY, base.toString());
  }

  private LibraryLoader loader() {
    return new LibraryLoader(properties::get, name -> {
      byte[] bytes = resources.get(name);
      return bytes == null ? null : new ByteArrayInputStream(bytes);
    }, linker);
  }

  static Stream<Arguments> orders() {
    return Stream.of(
        // name, property, bundled?, failing, calls made, the attempt that loaded ("" for none)
        Arguments.of("the property comes first", "file", true, "", "property", "system property"),
        Arguments.of(
            "bundled when the property is not set", null, true, "", "bundled", "copy bundled"),
        Arguments.of("bundled when the property's file fails", "file", true, "property",
            "property,bundled", "copy bundled"),
        Arguments.of("a relative property is not loaded", "explicit.so", true, "", "bundled",
            "copy bundled"),
        Arguments.of(
            "a missing file is not loaded", "/no/such/lib.so", true, "", "bundled", "copy bundled"),
        Arguments.of("the system's search when nothing is bundled", null, false, "",
            "system LibMelvarin", "System.loadLibrary"),
        Arguments.of("the system's search when the bundled copy fails", "file", true,
            "property,bundled", "property,bundled,system LibMelvarin", "System.loadLibrary"),
        Arguments.of("every attempt is made before failing", "file", true,
            "property,bundled,system", "property,bundled,system LibMelvarin", ""));
  }

  @ParameterizedTest(name = "{0}")
  @MethodSource("orders")
  void attemptsFollowTheOrder(String name, String property, boolean bundled, String failing,
      String calls, String loadedBy) {
    if (property != null) {
      properties.put(NativeLibrary.PATH_PROPERTY,
          property.equals("file") ? explicitFile.toString() : property);
    }
    if (bundled) {
      resources.put(RESOURCE, LIBRARY);
    }
    linker.failing.addAll(Arrays.asList(failing.split(",")));
    if (loadedBy.isEmpty()) {
      assertThrows(UnsatisfiedLinkError.class, () -> loader().load());
    } else {
      String origin = loader().load();
      assertTrue(origin.startsWith(loadedBy), origin);
    }
    assertEquals(Arrays.asList(calls.split(",")), linker.calls);
  }

  @Test
  void theErrorNamesEachAttemptAndTheSystem() {
    properties.put(NativeLibrary.PATH_PROPERTY, explicitFile.toString());
    linker.failing.addAll(Arrays.asList("property", "system"));
    UnsatisfiedLinkError error = assertThrows(UnsatisfiedLinkError.class, () -> loader().load());
    List<String> lines = Arrays.asList(error.getMessage().split("\n"));
    assertEquals(4, lines.size(), error.getMessage());
    assertTrue(lines.get(0).contains("LibMelvarin"), lines.get(0));
    assertTrue(lines.get(0).contains("os.name=Linux"), lines.get(0));
    assertTrue(lines.get(0).contains("os.arch=amd64"), lines.get(0));
    assertEquals(
        "  1. system property melvarin.library.path: property refused by the fake", lines.get(1));
    assertEquals("  2. copy bundled in the jar (" + RESOURCE + "): not in the jar", lines.get(2));
    assertEquals("  3. System.loadLibrary(\"LibMelvarin\"): no LibMelvarin in "
            + "java.library.path (java.library.path=/nowhere)",
        lines.get(3));
    // The VM's own errors travel with it.
    assertEquals(2, error.getSuppressed().length);
  }

  @Test
  void anUnsetPropertyIsNamedAsSuch() {
    linker.failing.add("system");
    UnsatisfiedLinkError error = assertThrows(UnsatisfiedLinkError.class, () -> loader().load());
    assertTrue(error.getMessage().contains("1. system property melvarin.library.path: not set"),
        error.getMessage());
  }

  @ParameterizedTest(name = "{0} {1}")
  @CsvSource({
      "Windows 10, amd64, melvarin/native/windows-x86_64/LibMelvarin.dll",
      "Windows Server 2022, x86_64, melvarin/native/windows-x86_64/LibMelvarin.dll",
      "Linux, amd64, melvarin/native/linux-x86_64/libLibMelvarin.so",
      "Linux, aarch64, melvarin/native/linux-aarch64/libLibMelvarin.so",
      "Mac OS X, aarch64, melvarin/native/macos-aarch64/libLibMelvarin.dylib",
  })
  void
  theBundledCopyIsChosenBySystemAndArchitecture(String os, String arch, String resource) {
    properties.put("os.name", os);
    properties.put("os.arch", arch);
    assertEquals(resource, loader().bundledResourceName());
  }

  @Test
  void theCopyIsPrivateUnguessableAndEqualToTheJarsBytes() throws IOException {
    resources.put(RESOURCE, LIBRARY);
    String first = loader().load();
    String second = loader().load();
    Path one = Path.of(first.substring(first.indexOf(": ") + 2));
    Path two = Path.of(second.substring(second.indexOf(": ") + 2));

    for (Path file : Arrays.asList(one, two)) {
      assertArrayEquals(LIBRARY, Files.readAllBytes(file));
      assertEquals(base, file.getParent().getParent());
      assertTrue(file.getParent().getFileName().toString().startsWith("melvarin-"));
      assertEquals("rwx------",
          PosixFilePermissions.toString(Files.getPosixFilePermissions(file.getParent())));
      assertEquals("r-x------", PosixFilePermissions.toString(Files.getPosixFilePermissions(file)));
      String name = file.getFileName().toString();
      assertTrue(name.matches("libLibMelvarin-.+\\.so"), name);
    }
    // Each extraction has a directory and a file name of its own.
    assertNotEquals(one.getParent(), two.getParent());
    assertNotEquals(one.getFileName(), two.getFileName());
  }

  @Test
  void aCopyThatDiffersFromTheJarIsNotLoaded() throws IOException {
    // The jar's bytes change between the copy and the check, as a corrupted copy would look.
    int[] opens = {0};
    LibraryLoader loader = new LibraryLoader(properties::get, name -> {
      if (!name.equals(RESOURCE)) {
        return null;
      }
      byte[] bytes = LIBRARY.clone();
      if (++opens[0] == 3) {
        bytes[5] ^= 1;
      }
      return new ByteArrayInputStream(bytes);
    }, linker);
    linker.failing.add("system");
    UnsatisfiedLinkError error = assertThrows(UnsatisfiedLinkError.class, loader::load);
    assertTrue(error.getMessage().contains("differs from the jar's at byte 5"), error.getMessage());
    assertEquals(Arrays.asList("system LibMelvarin"), linker.calls);
    assertEquals(0, extractionDirectories().size(), "the bad copy is removed");
  }

  @Test
  void aCopyThatFailsToLoadIsRemoved() throws IOException {
    resources.put(RESOURCE, LIBRARY);
    linker.failing.add("bundled");
    loader().load();
    assertEquals(Arrays.asList("bundled", "system LibMelvarin"), linker.calls);
    assertEquals(0, extractionDirectories().size());
  }

  @Test
  void staleCopiesAreRemovedAndThoseInUseKept() throws IOException {
    Files.createDirectories(base);
    FileTime old = FileTime.fromMillis(System.currentTimeMillis() - TimeUnit.HOURS.toMillis(1));
    Path stale = oldCopy("melvarin-stale", old);
    Path noLock = oldCopy("melvarin-nolock", old);
    Files.delete(noLock.resolve(".lock"));
    Files.setLastModifiedTime(noLock, old);
    Path held = oldCopy("melvarin-held", old);
    Path young = oldCopy("melvarin-young", FileTime.fromMillis(System.currentTimeMillis()));
    Path unrelated = oldCopy("other-folder", old);
    Path target = Files.createDirectories(temp.resolve("linked"));
    Path link = Files.createSymbolicLink(base.resolve("melvarin-link"), target);
    resources.put(RESOURCE, LIBRARY);

    try (FileChannel channel = FileChannel.open(held.resolve(".lock"), StandardOpenOption.WRITE);
         FileLock lock = channel.lock()) {
      loader().load();
    }

    assertFalse(Files.exists(stale), "an unlocked old copy is removed");
    assertFalse(Files.exists(noLock), "an old copy without a lock is removed");
    assertTrue(Files.exists(held.resolve("libLibMelvarin-1.so")), "a locked copy is kept");
    assertTrue(Files.exists(young), "a copy being made is kept");
    assertTrue(Files.exists(unrelated), "other folders are not touched");
    assertTrue(Files.isSymbolicLink(link) && Files.exists(target), "links are not followed");
  }

  @Test
  void aCopyLoadedByThisVmIsNotStaleForTheNextLoader() throws IOException {
    resources.put(RESOURCE, LIBRARY);
    String origin = loader().load();
    Path inUse = Path.of(origin.substring(origin.indexOf(": ") + 2)).getParent();
    Files.setLastModifiedTime(
        inUse, FileTime.fromMillis(System.currentTimeMillis() - TimeUnit.HOURS.toMillis(1)));
    loader().load();
    assertTrue(Files.exists(inUse), "the loaded copy stays while its VM runs");
    assertEquals(2, extractionDirectories().size());
  }

  private Path oldCopy(String name, FileTime time) throws IOException {
    Path directory = Files.createDirectories(base.resolve(name));
    Files.write(directory.resolve("libLibMelvarin-1.so"), LIBRARY);
    Files.createFile(directory.resolve(".lock"));
    Files.setLastModifiedTime(directory, time);
    return directory;
  }

  private List<Path> extractionDirectories() throws IOException {
    if (!Files.isDirectory(base)) {
      return new ArrayList<>();
    }
    try (Stream<Path> entries = Files.list(base)) {
      return entries.collect(Collectors.toList());
    }
  }
}
