package melvarin;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNotEquals;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static org.junit.jupiter.api.Assumptions.assumeTrue;

import java.io.ByteArrayInputStream;
import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.LinkOption;
import java.nio.file.Path;
import java.nio.file.attribute.BasicFileAttributes;
import java.nio.file.attribute.PosixFilePermissions;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.HashMap;
import java.util.List;
import java.util.Map;
import java.util.Set;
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
 * really loaded and each case starts afresh. The tests run as root, which gives folders to
 * other users to show which ones the loader refuses.
 */
class LibraryLoaderTest {
  private static final String RESOURCE = Platform.bundledResource();
  /** The system the loader is told it runs on: this one, whose file system the tests use. */
  private static final String OS_NAME = Platform.WINDOWS ? "Windows 10" : "Linux";
  private static final byte[] LIBRARY =
      "not really a library, but bytes to extract".getBytes(StandardCharsets.US_ASCII);

  @TempDir Path temp;
  private Path base;
  private Path cache;
  private Path explicitFile;
  private final Map<String, String> properties = new HashMap<>();
  private final Map<String, String> environment = new HashMap<>();
  private final Map<String, byte[]> resources = new HashMap<>();
  private final FakeLinker linker = new FakeLinker();

  /** Records the calls; fails those that it is told to, as the VM does. */
  final class FakeLinker implements LibraryLoader.Linker {
    final List<String> calls = new ArrayList<>();
    final List<String> paths = new ArrayList<>();
    final List<String> failing = new ArrayList<>();
    /** Paths "already loaded in another classloader", as the VM says of a second loader's. */
    final List<String> heldElsewhere = new ArrayList<>();

    String kind(String path) {
      if (path.equals(explicitFile.toString())) {
        return "property";
      }
      if (path.startsWith(base.toString()) || path.startsWith(temp.toString())) {
        return "bundled";
      }
      return "other " + path;
    }

    @Override
    public void load(String absolutePath) {
      String kind = kind(absolutePath);
      calls.add(kind);
      paths.add(absolutePath);
      if (heldElsewhere.contains(absolutePath)) {
        throw new UnsatisfiedLinkError(
            "Native Library " + absolutePath + " already loaded in another classloader");
      }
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
    cache = temp.resolve("cache").resolve("melvarin");
    explicitFile = Files.write(temp.resolve("explicit" + Platform.librarySuffix()), LIBRARY);
    properties.put("os.name", OS_NAME);
    properties.put("os.arch", "amd64");
    properties.put("java.io.tmpdir", temp.resolve("unused-tmpdir").toString());
    properties.put("java.library.path", Platform.nowhere());
    properties.put("user.home", temp.resolve("unused-home").toString());
    properties.put(NativeLibrary.TMPDIR_PROPERTY, base.toString());
    properties.put(NativeLibrary.CACHE_DIR_PROPERTY, cache.toString());
  }

  private LibraryLoader loader() {
    return new LibraryLoader(properties::get, environment::get, name -> {
      byte[] bytes = resources.get(name);
      return bytes == null ? null : new ByteArrayInputStream(bytes);
    }, linker);
  }

  /** The file that a load reports. */
  private static Path loadedFile(String origin) {
    return Path.of(origin.substring(origin.indexOf(": ") + 2));
  }

  static Stream<Arguments> orders() {
    return Stream.of(
        // name, property, bundled?, failing, calls made, the attempt that loaded ("" for none)
        Arguments.of("the property's file and nothing else", "file", true, "", "property",
            "system property"),
        Arguments.of(
            "bundled when the property is not set", null, true, "", "bundled", "copy bundled"),
        Arguments.of("a property's file that fails to load is final", "file", true, "property",
            "property", ""),
        Arguments.of("a relative property is final", "explicit.so", true, "", "", ""),
        Arguments.of(
            "a property naming no file is final", Platform.absentLibrary(), true, "", "", ""),
        Arguments.of("a property naming a folder is final", "folder", true, "", "", ""),
        Arguments.of("the system's search when nothing is bundled", null, false, "",
            "system LibMelvarin", "System.loadLibrary"),
        Arguments.of("the system's search when the bundled copy fails", null, true, "bundled",
            "bundled,system LibMelvarin", "System.loadLibrary"),
        Arguments.of("every attempt is made before failing", null, true, "bundled,system",
            "bundled,system LibMelvarin", ""));
  }

  @ParameterizedTest(name = "{0}")
  @MethodSource("orders")
  void attemptsFollowTheOrder(String name, String property, boolean bundled, String failing,
      String calls, String loadedBy) {
    if (property != null) {
      properties.put(NativeLibrary.PATH_PROPERTY,
          property.equals("file")         ? explicitFile.toString()
              : property.equals("folder") ? temp.toString()
                                          : property);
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
    assertEquals(calls.isEmpty() ? List.of() : Arrays.asList(calls.split(",")), linker.calls);
  }

  static Stream<Arguments> wrongProperties() {
    return Stream.of(Arguments.of("relative/libLibMelvarin.so",
                         "not an absolute path: relative/libLibMelvarin.so"),
        Arguments.of(Platform.absentLibrary(), "no such file: " + Platform.absentLibrary()));
  }

  @ParameterizedTest(name = "{0}")
  @MethodSource("wrongProperties")
  void aWrongPropertyFailsWithItsReason(String value, String reason) {
    properties.put(NativeLibrary.PATH_PROPERTY, value);
    resources.put(RESOURCE, LIBRARY);
    UnsatisfiedLinkError error = assertThrows(UnsatisfiedLinkError.class, () -> loader().load());
    assertEquals("cannot load the native library LibMelvarin (os.name=" + OS_NAME
            + ", os.arch=amd64): "
            + "system property melvarin.library.path: " + reason
            + " (no other attempt is made while it is set)",
        error.getMessage());
  }

  @Test
  void theErrorNamesEachAttemptAndTheSystem() {
    linker.failing.add("system");
    UnsatisfiedLinkError error = assertThrows(UnsatisfiedLinkError.class, () -> loader().load());
    List<String> lines = Arrays.asList(error.getMessage().split("\n"));
    assertEquals(4, lines.size(), error.getMessage());
    assertTrue(lines.get(0).contains("LibMelvarin"), lines.get(0));
    assertTrue(lines.get(0).contains("os.name=" + OS_NAME), lines.get(0));
    assertTrue(lines.get(0).contains("os.arch=amd64"), lines.get(0));
    assertEquals("  1. system property melvarin.library.path: not set", lines.get(1));
    assertEquals("  2. copy bundled in the jar (" + RESOURCE + "): not in the jar", lines.get(2));
    assertEquals("  3. System.loadLibrary(\"LibMelvarin\"): no LibMelvarin in "
            + "java.library.path (java.library.path=" + Platform.nowhere() + ")",
        lines.get(3));
    // The VM's own error travels with it.
    assertEquals(1, error.getSuppressed().length);
  }

  @Test
  void packagersCanSkipTheBundledCopy() {
    resources.put(RESOURCE, LIBRARY);
    properties.put(NativeLibrary.SKIP_BUNDLED_PROPERTY, "true");
    linker.failing.add("system");
    UnsatisfiedLinkError error = assertThrows(UnsatisfiedLinkError.class, () -> loader().load());
    assertEquals(List.of("system LibMelvarin"), linker.calls);
    assertTrue(error.getMessage().contains("2. copy bundled in the jar (" + RESOURCE
                   + "): skipped (melvarin.library."
                   + "skipBundled is true)"),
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
  void theCopyGoesIntoTheCacheOnceAndLaterStartsLoadItWithoutExtracting() throws IOException {
    assumeTrue(Platform.posix(), Platform.POSIX_ONLY + " (WindowsLoaderTest has this case)");
    resources.put(RESOURCE, LIBRARY);
    Path file = loadedFile(loader().load());
    assertEquals(cache, file.getParent());
    assertTrue(file.getFileName().toString().matches("libLibMelvarin-42-[0-9a-f]{8}\\.so"),
        file::toString);
    assertArrayEquals(LIBRARY, Files.readAllBytes(file));
    assertEquals("r-x------", PosixFilePermissions.toString(Files.getPosixFilePermissions(file)));
    for (Path folder : Arrays.asList(cache, cache.getParent())) {
      assertEquals("rwx------",
          PosixFilePermissions.toString(Files.getPosixFilePermissions(folder)), folder::toString);
    }
    Object key = Files.readAttributes(file, BasicFileAttributes.class).fileKey();

    Path again = loadedFile(loader().load());
    assertEquals(file, again);
    assertEquals(key, Files.readAttributes(again, BasicFileAttributes.class).fileKey(),
        "the second start loads the same file, not a new copy");
    assertEquals(List.of(file), cacheEntries(), "nothing else is left in the cache");

    // Another content has another name beside it.
    resources.put(RESOURCE, "another version".getBytes(StandardCharsets.US_ASCII));
    Path other = loadedFile(loader().load());
    assertNotEquals(file, other);
    assertEquals(2, cacheEntries().size());
  }

  @Test
  void aCopyInTheCacheThatDiffersFromTheJarIsReplacedBeforeLoading() throws IOException {
    assumeTrue(Platform.posix(), Platform.POSIX_ONLY + " (WindowsLoaderTest has this case)");
    resources.put(RESOURCE, LIBRARY);
    Path file = loadedFile(loader().load());
    Files.setPosixFilePermissions(file, PosixFilePermissions.fromString("rw-------"));
    byte[] changed = LIBRARY.clone();
    changed[7] ^= 1;
    Files.write(file, changed);
    linker.paths.clear();
    assertEquals(file, loadedFile(loader().load()));
    assertArrayEquals(LIBRARY, Files.readAllBytes(file));
    assertEquals(List.of(file.toString()), linker.paths);
  }

  @Test
  void aCacheWhereNoCopyCanBePutIsGivenUpForAPrivateFolderUnderTheBase() throws IOException {
    assumeTrue(Platform.posix(), Platform.POSIX_ONLY + " (WindowsLoaderTest has this case)");
    resources.put(RESOURCE, LIBRARY);
    Path file = loadedFile(loader().load());
    // Where the copy goes, a folder stands: nothing can be renamed over it.
    Files.delete(file);
    Files.createDirectory(file);
    linker.paths.clear();
    Path elsewhere = loadedFile(loader().load());
    assertEquals(base, elsewhere.getParent().getParent(), elsewhere::toString);
    assertArrayEquals(LIBRARY, Files.readAllBytes(elsewhere));
    assertEquals(List.of(elsewhere.toString()), linker.paths);
    assertTrue(Files.isDirectory(file), "what stood in the cache is left alone");
  }

  @Test
  void eachClassLoaderOfOneVmHasACopyOfItsOwn() throws IOException {
    resources.put(RESOURCE, LIBRARY);
    Path first = loadedFile(loader().load());
    linker.heldElsewhere.add(first.toString());
    Path second = loadedFile(loader().load());
    assertEquals(cache, second.getParent());
    assertEquals(first.getFileName().toString().replace(
                     Platform.librarySuffix(), "-2" + Platform.librarySuffix()),
        second.getFileName().toString());
    assertArrayEquals(LIBRARY, Files.readAllBytes(second));
  }

  /** A cache folder that no one but its user may change, or one that the loader must refuse. */
  interface CacheSetUp {
    void make(Path cache) throws Exception;
  }

  static Stream<Arguments> refusedCaches() {
    return Stream.of(Arguments.of("another user's", (CacheSetUp) cache -> {
      LocalUsers.folder(Files.createDirectories(cache.getParent()).resolve("melvarin"),
          LocalUsers.ATTACKER, 0700);
    }), Arguments.of("writable by others", (CacheSetUp) cache -> {
      LocalUsers.folder(
          Files.createDirectories(cache.getParent()).resolve("melvarin"), LocalUsers.ROOT, 0777);
    }), Arguments.of("a link to a folder of ours", (CacheSetUp) cache -> {
      Path real = Files.createDirectories(cache.getParent().resolveSibling("real"));
      Files.createDirectories(cache.getParent());
      Files.createSymbolicLink(cache, real);
    }), Arguments.of("under a folder that others may change", (CacheSetUp) cache -> {
      LocalUsers.folder(cache.getParent(), LocalUsers.ROOT, 0777);
    }), Arguments.of("under another user's folder", (CacheSetUp) cache -> {
      LocalUsers.folder(cache.getParent(), LocalUsers.ATTACKER, 0755);
      LocalUsers.folder(cache, LocalUsers.ROOT, 0700);
    }), Arguments.of("a file", (CacheSetUp) cache -> {
      Files.createDirectories(cache.getParent());
      Files.write(cache, LIBRARY);
    }));
  }

  @ParameterizedTest(name = "a cache folder {0} is refused")
  @MethodSource("refusedCaches")
  void aCacheFolderThatOthersCouldChangeIsRefusedForAPrivateFolderUnderTheBase(
      String name, CacheSetUp setUp) throws Exception {
    assumeTrue(Platform.posix(), Platform.POSIX_ONLY + " (WindowsLoaderTest has access lists)");
    LocalUsers.assumeRoot();
    Files.createDirectories(temp.resolve("cache-parent"));
    cache = temp.resolve("cache-parent").resolve("cache").resolve("melvarin");
    properties.put(NativeLibrary.CACHE_DIR_PROPERTY, cache.toString());
    setUp.make(cache);
    Set<String> before = tree(temp.resolve("cache-parent"));
    resources.put(RESOURCE, LIBRARY);
    Path file = loadedFile(loader().load());
    assertEquals(base, file.getParent().getParent(), file::toString);
    assertTrue(file.getParent().getFileName().toString().startsWith("melvarin-"));
    assertEquals("rwx------",
        PosixFilePermissions.toString(Files.getPosixFilePermissions(file.getParent())));
    assertEquals(before, tree(temp.resolve("cache-parent")), "nothing is made in the refused one");
  }

  static Stream<Arguments> refusedBases() {
    return Stream.of(Arguments.of("another user's, sticky", LocalUsers.ATTACKER, 01777,
                         "belongs to another user (uid 64000)"),
        Arguments.of("root's, writable by all, not sticky", LocalUsers.ROOT, 0777,
            "may be changed by other users (mode 777)"));
  }

  @ParameterizedTest(name = "a base folder {0} is refused")
  @MethodSource("refusedBases")
  void aBaseFolderThatOthersCouldChangeIsRefused(String name, int owner, int mode, String reason)
      throws Exception {
    assumeTrue(Platform.posix(), Platform.POSIX_ONLY);
    LocalUsers.assumeRoot();
    properties.put(NativeLibrary.CACHE_DIR_PROPERTY, "relative/cache");
    LocalUsers.folder(base, owner, mode);
    resources.put(RESOURCE, LIBRARY);
    linker.failing.add("system");
    UnsatisfiedLinkError error = assertThrows(UnsatisfiedLinkError.class, () -> loader().load());
    assertTrue(error.getMessage().contains("2. copy bundled in the jar (" + RESOURCE
                   + "): no cache folder (melvarin.cachedir is not an absolute path: relative/"
                   + "cache); no folder under " + base + " either (" + base + " " + reason),
        error.getMessage());
    assertEquals(List.of("system LibMelvarin"), linker.calls);
    assertEquals(Set.of(), tree(base));
  }

  @Test
  void theDefaultCacheIsUnderXdgCacheHomeOrTheHomeFolder() throws Exception {
    assumeTrue(!Platform.WINDOWS,
        "the Linux default, with Linux paths (WindowsLoaderTest has "
            + "the Windows one)");
    properties.remove(NativeLibrary.CACHE_DIR_PROPERTY);
    assertEquals(temp.resolve("unused-home/.cache/melvarin"), loader().cacheFolder());
    environment.put("XDG_CACHE_HOME", "relative");
    assertEquals(temp.resolve("unused-home/.cache/melvarin"), loader().cacheFolder());
    environment.put("XDG_CACHE_HOME", "/xdg/cache");
    assertEquals(Path.of("/xdg/cache/melvarin"), loader().cacheFolder());
  }

  private List<Path> cacheEntries() throws IOException {
    try (Stream<Path> entries = Files.list(cache)) {
      return entries.collect(Collectors.toList());
    }
  }

  /** Every path under {@code root}, with its owner and mode. */
  private static Set<String> tree(Path root) throws IOException {
    if (!Files.exists(root, LinkOption.NOFOLLOW_LINKS)) {
      return Set.of();
    }
    try (Stream<Path> paths = Files.walk(root)) {
      return paths.filter(p -> !p.equals(root))
          .map(p -> {
            try {
              return p + " " + Files.readAttributes(p, "unix:uid,mode", LinkOption.NOFOLLOW_LINKS);
            } catch (IOException e) {
              return p + " " + e;
            }
          })
          .collect(Collectors.toSet());
    }
  }
}
