package melvarin;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNotEquals;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static org.junit.jupiter.api.Assumptions.assumeTrue;

import java.io.ByteArrayInputStream;
import java.io.File;
import java.io.IOException;
import java.io.PrintWriter;
import java.io.StringWriter;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.LinkOption;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.nio.file.attribute.AclEntry;
import java.nio.file.attribute.AclEntryFlag;
import java.nio.file.attribute.AclEntryPermission;
import java.nio.file.attribute.AclEntryType;
import java.nio.file.attribute.BasicFileAttributes;
import java.nio.file.attribute.GroupPrincipal;
import java.nio.file.attribute.PosixFilePermissions;
import java.nio.file.attribute.UserPrincipal;
import java.nio.file.attribute.UserPrincipalLookupService;
import java.nio.file.attribute.UserPrincipalNotFoundException;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.Comparator;
import java.util.EnumSet;
import java.util.HashMap;
import java.util.List;
import java.util.Map;
import java.util.Set;
import java.util.logging.Handler;
import java.util.logging.Level;
import java.util.logging.LogRecord;
import java.util.logging.Logger;
import java.util.stream.Collectors;
import java.util.stream.Stream;
import melvarin.internal.SystemPrincipals;
import melvarin.internal.WindowsAccess;
import org.junit.jupiter.api.AfterEach;
import org.junit.jupiter.api.BeforeEach;
import org.junit.jupiter.api.Nested;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.TestInstance;
import org.junit.jupiter.api.condition.DisabledOnOs;
import org.junit.jupiter.api.condition.OS;
import org.junit.jupiter.api.io.TempDir;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.Arguments;
import org.junit.jupiter.params.provider.CsvSource;
import org.junit.jupiter.params.provider.MethodSource;
import org.junit.jupiter.params.provider.ValueSource;

/**
 * The loader's attempts, one by one, with a fake of the VM's loading calls, so that nothing is
 * really loaded and each case starts afresh. The tests run as root, which gives folders to
 * other users to show which ones the loader refuses.
 */
class LibraryLoaderTest {
  private static final String RESOURCE = "melvarin/native/linux-x86_64/libLibMelvarin.so";
  private static final byte[] LIBRARY =
      "not really a library, but bytes to extract".getBytes(StandardCharsets.US_ASCII);

  @TempDir Path temp;
  private Path base;
  private Path cache;
  private Path explicitFile;
  /** The one absolute entry of java.library.path. */
  private Path libraryPath;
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
      if (path.startsWith(libraryPath.toString())) {
        return "system";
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
  }

  @BeforeEach
  void setUp() throws IOException {
    base = temp.resolve("extract");
    cache = temp.resolve("cache").resolve("melvarin");
    explicitFile = Files.write(temp.resolve("explicit.so"), LIBRARY);
    properties.put("os.name", "Linux");
    properties.put("os.arch", "amd64");
    properties.put("java.io.tmpdir", temp.resolve("unused-tmpdir").toString());
    libraryPath = Files.createDirectory(temp.resolve("library-path"));
    // The library's file name on each system the loader may be told it runs on.
    Files.write(libraryPath.resolve("libLibMelvarin.so"), LIBRARY);
    Files.write(libraryPath.resolve("LibMelvarin.dll"), LIBRARY);
    properties.put("java.library.path", libraryPath.toString());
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
        Arguments.of("a property naming no file is final", "/no/such/lib.so", true, "", "", ""),
        Arguments.of("a property naming a folder is final", "folder", true, "", "", ""),
        Arguments.of("the system's search when nothing is bundled", null, false, "", "system",
            "java.library.path"),
        Arguments.of(
            "a bundled copy that fails to load is final", null, true, "bundled", "bundled", ""),
        Arguments.of("every attempt is made before failing when nothing is bundled", null, false,
            "system", "system", ""));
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
    assertEquals("cannot load the native library LibMelvarin (os.name=Linux, os.arch=amd64): "
            + "system property melvarin.library.path: " + reason
            + " (no other attempt is made while it is set)",
        error.getMessage());
  }

  /**
   * The library's classes defined from the jar's bytes by a class loader of the test's own, with
   * no code source (so that its resources come through the loader), whose resources fail with
   * {@code failure}.
   */
  private static ClassLoader classesWhoseResourcesFail(RuntimeException failure)
      throws IOException {
    Map<String, byte[]> classes = new HashMap<>();
    try (java.util.jar.JarFile jar = new java.util.jar.JarFile(JavaVm.jar().toFile())) {
      for (java.util.jar.JarEntry entry : java.util.Collections.list(jar.entries())) {
        String name = entry.getName();
        if (name.startsWith("melvarin/") && name.endsWith(".class")) {
          try (java.io.InputStream in = jar.getInputStream(entry)) {
            classes.put(name.substring(0, name.length() - 6).replace('/', '.'), in.readAllBytes());
          }
        }
      }
    }
    return new ClassLoader(ClassLoader.getPlatformClassLoader()) {
      @Override
      protected Class<?> findClass(String name) throws ClassNotFoundException {
        byte[] bytes = classes.get(name);
        if (bytes == null) {
          throw new ClassNotFoundException(name);
        }
        return defineClass(name, bytes, 0, bytes.length);
      }

      @Override
      public java.io.InputStream getResourceAsStream(String name) {
        throw failure;
      }

      @Override
      public java.net.URL getResource(String name) {
        throw failure;
      }
    };
  }

  @Test
  void anUnexpectedExceptionFromTheLoaderIsKeptAsTheReasonNotThrown() throws Exception {
    IllegalStateException failure = new IllegalStateException("a class loader that fails");
    Class<?> nativeLibrary =
        Class.forName("melvarin.NativeLibrary", true, classesWhoseResourcesFail(failure));
    assertEquals(false, nativeLibrary.getMethod("isAvailable").invoke(null));
    Throwable cause = (Throwable) nativeLibrary.getMethod("unavailabilityCause").invoke(null);
    assertTrue(cause instanceof UnsatisfiedLinkError, String.valueOf(cause));
    assertEquals(failure, cause.getCause());
    assertTrue(cause.getMessage().startsWith("cannot load the native library LibMelvarin"),
        cause.getMessage());
  }

  @Test
  void theErrorNamesEachAttemptAndTheSystem() {
    linker.failing.add("system");
    UnsatisfiedLinkError error = assertThrows(UnsatisfiedLinkError.class, () -> loader().load());
    List<String> lines = Arrays.asList(error.getMessage().split("\n"));
    assertEquals(4, lines.size(), error.getMessage());
    assertTrue(lines.get(0).contains("LibMelvarin"), lines.get(0));
    assertTrue(lines.get(0).contains("os.name=Linux"), lines.get(0));
    assertTrue(lines.get(0).contains("os.arch=amd64"), lines.get(0));
    assertEquals("  1. system property melvarin.library.path: not set", lines.get(1));
    assertEquals("  2. copy bundled in the jar (" + RESOURCE + "): not in the jar", lines.get(2));
    assertEquals("  3. java.library.path: does not load: " + libraryPath.resolve(libraryFileName())
            + ": system refused by the fake",
        lines.get(3));
  }

  @Test
  void theErrorAndItsStackTraceSayEachThingOnce() {
    properties.put("java.library.path", "/nowhere");
    UnsatisfiedLinkError error = assertThrows(UnsatisfiedLinkError.class, () -> loader().load());
    StringWriter trace = new StringWriter();
    error.printStackTrace(new PrintWriter(trace));
    String text = trace.toString();
    assertEquals(1, occurrences(text, "/nowhere"), text);
    assertEquals(1, occurrences(text, "not in the jar"), text);
    assertEquals(1, occurrences(text, "os.name=" + properties.get("os.name")), text);
  }

  /** The library's file name for the system the loader is told it runs on. */
  private String libraryFileName() {
    return CopyNames.libraryFileName(CopyNames.osFolder(properties.get("os.name")));
  }

  private static int occurrences(String text, String part) {
    int count = 0;
    for (int at = text.indexOf(part); at >= 0; at = text.indexOf(part, at + 1)) count++;
    return count;
  }

  @Test
  void onlyAbsoluteEntriesOfTheLibraryPathAreSearched() throws IOException {
    // The VM makes "." of an empty entry; a relative one is the current folder's too.
    Path empty = Files.createDirectory(temp.resolve("empty"));
    properties.put("java.library.path",
        String.join(File.pathSeparator, "", ".", "relative/lib", empty.toString(), ""));
    UnsatisfiedLinkError error = assertThrows(UnsatisfiedLinkError.class, () -> loader().load());
    assertEquals(List.of(), linker.calls, "nothing relative is looked at, let alone loaded");
    assertTrue(error.getMessage().endsWith("3. java.library.path: no " + libraryFileName() + " in "
                   + empty + " (entries that are not absolute are not searched: \"\", \".\", "
                   + "\"relative/lib\", \"\")"),
        error.getMessage());

    properties.put("java.library.path",
        String.join(File.pathSeparator, ".", empty.toString(), libraryPath.toString()));
    assertEquals("java.library.path: " + libraryPath.resolve(libraryFileName()), loader().load());
    assertEquals(List.of("system"), linker.calls);
  }

  @Test
  void aBundledCopyThatCannotBePlacedIsFinalAndSaysWhy() throws IOException {
    resources.put(RESOURCE, LIBRARY);
    // Neither the cache folder nor the base can hold a folder: each is a file.
    Files.write(temp.resolve("not-a-folder"), LIBRARY);
    properties.put(NativeLibrary.CACHE_DIR_PROPERTY, temp.resolve("not-a-folder/cache").toString());
    properties.put(NativeLibrary.TMPDIR_PROPERTY, temp.resolve("not-a-folder").toString());
    UnsatisfiedLinkError error = assertThrows(UnsatisfiedLinkError.class, () -> loader().load());
    assertEquals(List.of(), linker.calls, "java.library.path would have loaded another copy");
    List<String> lines = Arrays.asList(error.getMessage().split("\n"));
    assertEquals(4, lines.size(), error.getMessage());
    assertTrue(lines.get(2).startsWith("  2. copy bundled in the jar (" + RESOURCE + "): no cache "
                   + "folder ("),
        lines.get(2));
    assertTrue(
        lines.get(2).contains("; no folder under " + temp.resolve("not-a-folder") + " either ("),
        lines.get(2));
    assertTrue(lines.get(3).startsWith("  3. java.library.path: not searched"), lines.get(3));
  }

  @Test
  void eachAttemptAndWhyItFailedIsLoggedAtFine() throws IOException {
    Logger logger = Logger.getLogger("melvarin");
    List<String> messages = new ArrayList<>();
    Handler handler = new Handler() {
      @Override
      public void publish(LogRecord record) {
        if (record.getLevel() == Level.FINE) {
          messages.add(record.getMessage());
        }
      }

      @Override
      public void flush() {}

      @Override
      public void close() {}
    };
    Level level = logger.getLevel();
    logger.addHandler(handler);
    logger.setLevel(Level.FINE);
    try {
      resources.put(RESOURCE, LIBRARY);
      Files.write(temp.resolve("not-a-folder"), LIBRARY);
      properties.put(NativeLibrary.CACHE_DIR_PROPERTY, temp.resolve("not-a-folder/c").toString());
      loader().load();
    } finally {
      logger.removeHandler(handler);
      logger.setLevel(level);
    }
    String all = String.join("\n", messages);
    assertTrue(messages.get(0).equals("1. system property melvarin.library.path: not set"), all);
    assertTrue(
        all.contains("the bundled copy: trying the cache folder " + temp.resolve("not-a-folder/c")),
        all);
    assertTrue(all.contains("the bundled copy: no cache folder ("), all);
    assertTrue(all.contains("the bundled copy: trying a per-start folder under " + base), all);
    assertTrue(
        messages.get(messages.size() - 1).startsWith("loaded from copy bundled in the jar"), all);
  }

  @Test
  void packagersCanSkipTheBundledCopy() {
    resources.put(RESOURCE, LIBRARY);
    properties.put(NativeLibrary.SKIP_BUNDLED_PROPERTY, "true");
    linker.failing.add("system");
    UnsatisfiedLinkError error = assertThrows(UnsatisfiedLinkError.class, () -> loader().load());
    assertEquals(List.of("system"), linker.calls);
    assertTrue(error.getMessage().contains("2. copy bundled in the jar (" + RESOURCE
                   + "): skipped (melvarin.library."
                   + "skipBundled is true)"),
        error.getMessage());
  }

  private Path asciiTemp;

  /**
   * {@code temp}, or, when its path has characters outside ASCII (a checkout in ~/src/李, say), a
   * new private folder under the system's temporary folder: the code pages of the case below must
   * hold every character of the folders' paths but the user's name.
   */
  private Path asciiFolder() throws IOException {
    if (StandardCharsets.US_ASCII.newEncoder().canEncode(temp.toString())) {
      return temp;
    }
    assumeTrue(Platform.posix(), "a folder whose path is ASCII: the checkout's path is not");
    asciiTemp = Files.createTempDirectory(Paths.get("/tmp"), "melvarin-loader-test-");
    return asciiTemp;
  }

  @AfterEach
  void removeTheAsciiFolder() throws IOException {
    if (asciiTemp == null) {
      return;
    }
    try (Stream<Path> walk = Files.walk(asciiTemp)) {
      for (Path path : walk.sorted(Comparator.reverseOrder()).collect(Collectors.toList())) {
        Files.delete(path);
      }
    }
    asciiTemp = null;
  }

  @ParameterizedTest(name = "[{0}] the copy goes to {2}")
  @CsvSource({
      "Cp1252, 李雷, programdata",
      "Cp1252, Lei, cache",
      "Cp936, 李雷, cache",
      "UTF-8, 李雷, cache",
  })
  void
  onWindowsAFolderOutsideTheCodePageIsPassedOverForOneThatTheVmCanLoadFrom(
      String encoding, String user, String where) throws IOException {
    // A VM that hands paths to Windows in its ANSI code page (sun.jnu.encoding) cannot load from
    // one with characters outside it: the cache and the temporary folder under a profile of 李雷
    // on an English Windows.
    properties.put("os.name", "Windows 11");
    properties.put("sun.jnu.encoding", encoding);
    Path base = asciiFolder();
    Path profile = Files.createDirectory(base.resolve(user));
    properties.put(NativeLibrary.CACHE_DIR_PROPERTY, profile.resolve("cache").toString());
    properties.put(NativeLibrary.TMPDIR_PROPERTY, profile.resolve("tmp").toString());
    Path programData = Files.createDirectory(base.resolve("programdata"));
    environment.put("ProgramData", programData.toString());
    resources.put("melvarin/native/windows-x86_64/LibMelvarin.dll", LIBRARY);
    Path file = loadedFile(loader().load());
    Path expected = where.equals("cache") ? profile.resolve("cache") : programData;
    assertEquals(expected, where.equals("cache") ? file.getParent() : file.getParent().getParent(),
        file::toString);
    assertEquals(where.equals("cache"), Files.exists(profile.resolve("cache")),
        "a folder the VM cannot load from is not even made");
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
    assertEquals(
        first.getFileName().toString().replace(".so", "-2.so"), second.getFileName().toString());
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
    }), Arguments.of("writable by its group", (CacheSetUp) cache -> {
      LocalUsers.folder(
          Files.createDirectories(cache.getParent()).resolve("melvarin"), LocalUsers.ROOT, 0770);
    }), Arguments.of("writable by its group, with the sticky bit", (CacheSetUp) cache -> {
      // The sticky bit keeps others from renaming what is ours in a shared folder; the copy's
      // own folder is no shared one, and its group could still add a library of its own there.
      LocalUsers.folder(
          Files.createDirectories(cache.getParent()).resolve("melvarin"), LocalUsers.ROOT, 01770);
    }), Arguments.of("under a folder that its group may change", (CacheSetUp) cache -> {
      LocalUsers.folder(cache.getParent(), LocalUsers.ROOT, 0770);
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
    assumeTrue(Platform.posix(), Platform.POSIX_ONLY);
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
    assertEquals(List.of(), linker.calls, "no search after the jar's copy failed");
    assertEquals(Set.of(), tree(base));
  }

  @DisabledOnOs(value = OS.WINDOWS, disabledReason = "owners and modes: POSIX only")
  @ParameterizedTest(name = "as root, a base that root owns with mode {0} is used")
  @ValueSource(strings = {"1777", "1770", "700"})
  void asRootABaseOfRootsWithTheStickyBitOrPrivateIsUsed(String octal) throws Exception {
    LocalUsers.assumeRoot();
    int mode = Integer.parseInt(octal, 8);
    // No cache folder can be used (no home, a read-only one): the base, as /tmp is root's.
    properties.put(NativeLibrary.CACHE_DIR_PROPERTY, "relative/cache");
    LocalUsers.folder(base, LocalUsers.ROOT, mode);
    resources.put(RESOURCE, LIBRARY);
    Path file = loadedFile(loader().load());
    assertEquals(base, file.getParent().getParent(), file::toString);
    assertEquals(List.of("bundled"), linker.calls);
  }

  @DisabledOnOs(value = OS.WINDOWS, disabledReason = "owners and modes: POSIX only")
  @Test
  void aGroupWritableCopyInTheCacheIsReplacedBeforeLoading() throws Exception {
    LocalUsers.assumeRoot();
    resources.put(RESOURCE, LIBRARY);
    Path file = loadedFile(loader().load());
    Object key = Files.readAttributes(file, BasicFileAttributes.class).fileKey();
    // The jar's very bytes, but its group may write them.
    Files.setPosixFilePermissions(file, PosixFilePermissions.fromString("r-xrwx---"));
    assertEquals(file, loadedFile(loader().load()));
    assertEquals("r-x------", PosixFilePermissions.toString(Files.getPosixFilePermissions(file)));
    assertNotEquals(key, Files.readAttributes(file, BasicFileAttributes.class).fileKey(),
        "a new copy, not the one its group could change");
  }

  @Test
  void theDefaultCacheIsUnderXdgCacheHomeOrTheHomeFolder() throws Exception {
    assumeTrue(!Platform.WINDOWS,
        "the Linux default, with Linux paths (WindowsLoaderTest has the Windows one)");
    properties.remove(NativeLibrary.CACHE_DIR_PROPERTY);
    assertEquals(temp.resolve("unused-home/.cache/melvarin"), loader().cacheFolder());
    environment.put("XDG_CACHE_HOME", "relative");
    assertEquals(temp.resolve("unused-home/.cache/melvarin"), loader().cacheFolder());
    environment.put("XDG_CACHE_HOME", "/xdg/cache");
    assertEquals(Path.of("/xdg/cache/melvarin"), loader().cacheFolder());
  }

  /**
   * The decision on a Windows folder or file from its owner and access list, fed with
   * principals as a German Windows names them, an Entra ID account and its local namesake: each
   * principal is equal to another when their SIDs are, as the JDK's are, and is hashed as its
   * SID's text is. Run against a lookup that resolves a SID's text (as Windows does) and one that
   * resolves none (as Wine does).
   */
  @Nested
  @TestInstance(TestInstance.Lifecycle.PER_CLASS)
  class WindowsAccessLists {
    static final String SYSTEM_SID = "S-1-5-18";

    class Principal implements UserPrincipal {
      final String name;
      final String sid;
      final int hash;

      Principal(String name, String sid) {
        this(name, sid, sid.hashCode());
      }

      Principal(String name, String sid, int hash) {
        this.name = name;
        this.sid = sid;
        this.hash = hash;
      }

      @Override
      public String getName() {
        return name;
      }

      @Override
      public boolean equals(Object other) {
        return other instanceof Principal && ((Principal) other).sid.equals(sid);
      }

      @Override
      public int hashCode() {
        return hash;
      }

      @Override
      public String toString() {
        return name + " (" + sid + ")";
      }
    }

    final class Group extends Principal implements GroupPrincipal {
      Group(String name, String sid) {
        super(name, sid);
      }
    }

    final Principal me = new Principal("AzureAD\\LiLei", "S-1-12-1-3165223497-1316486012-1021-77");
    final Principal meAnotherSpelling =
        new Principal("lilei@contoso.onmicrosoft.com", "S-1-12-1-3165223497-1316486012-1021-77");
    final Principal localNamesake = new Principal("LILEI-PC\\LiLei", "S-1-5-21-10-20-30-1001");
    final Group system = new Group("NT-AUTORITÄT\\SYSTEM", SYSTEM_SID);
    final Group administrators = new Group("VORDEFINIERT\\Administratoren", "S-1-5-32-544");
    final Group trustedInstaller = new Group("NT SERVICE\\TrustedInstaller",
        "S-1-5-80-956008885-3425323237-2390433386-1210567218-1917893826");
    final Group everyone = new Group("Jeder", "S-1-1-0");
    final Group users = new Group("VORDEFINIERT\\Benutzer", "S-1-5-32-545");
    /** A domain group that someone called so: an English name, another SID. */
    final Group namedLikeSystem = new Group("NT AUTHORITY\\SYSTEM", "S-1-5-21-7-8-9-1105");
    final Group namedLikeAdministrators =
        new Group("BUILTIN\\Administrators", "S-1-5-21-7-8-9-1106");
    /** Accounts that someone named as the SIDs' texts, which a lookup by name may find. */
    final Principal namedAsSystemSid = new Principal("S-1-5-18", "S-1-5-21-10-20-30-1003");
    final Group namedAsAdministratorsSid = new Group("S-1-5-32-544", "S-1-5-21-7-8-9-1107");
    /** A user whose SID's text hashes as SYSTEM's does. */
    final Principal hashedLikeSystem =
        new Principal("LILEI-PC\\Mallory", "S-1-5-21-10-20-30-1002", SYSTEM_SID.hashCode());

    private AclEntry allow(UserPrincipal who, AclEntryPermission... permissions) {
      return AclEntry.newBuilder()
          .setType(AclEntryType.ALLOW)
          .setPrincipal(who)
          .setPermissions(permissions.length == 0 ? EnumSet.allOf(AclEntryPermission.class)
                                                  : EnumSet.copyOf(Arrays.asList(permissions)))
          .setFlags(AclEntryFlag.FILE_INHERIT, AclEntryFlag.DIRECTORY_INHERIT)
          .build();
    }

    private AclEntry inheritOnly(UserPrincipal who, AclEntryPermission... permissions) {
      return AclEntry.newBuilder(allow(who, permissions))
          .setFlags(AclEntryFlag.INHERIT_ONLY, AclEntryFlag.DIRECTORY_INHERIT)
          .build();
    }

    private AclEntry deny(UserPrincipal who) {
      return AclEntry.newBuilder(allow(who)).setType(AclEntryType.DENY).build();
    }

    /**
     * The system's lookup of a SID's text: found, or not found at all, or (where neither is
     * given) found as the name of an account that someone called so.
     */
    private UserPrincipalLookupService lookup(boolean resolvesSids) {
      List<Group> known = List.of(system, administrators, trustedInstaller, everyone, users);
      return new UserPrincipalLookupService() {
        @Override
        public UserPrincipal lookupPrincipalByName(String name) throws IOException {
          for (Group group : known) {
            if (resolvesSids && group.sid.equals(name)) {
              return group;
            }
          }
          for (Principal namesake : List.of(namedAsSystemSid, namedAsAdministratorsSid)) {
            if (!resolvesSids && namesake.name.equals(name)) {
              return namesake;
            }
          }
          throw new UserPrincipalNotFoundException(name);
        }

        @Override
        public GroupPrincipal lookupPrincipalByGroupName(String group) throws IOException {
          throw new UserPrincipalNotFoundException(group);
        }
      };
    }

    Stream<Arguments> folders() {
      return Stream.of(Arguments.of("this user's, SYSTEM and Administrators inherited, in German",
                           me, List.of(allow(me), allow(system), allow(administrators)), null),
          Arguments.of("made by an elevated start, so Administrators' own", administrators,
              List.of(allow(administrators), allow(system)), null),
          Arguments.of("TrustedInstaller's", trustedInstaller,
              List.of(allow(trustedInstaller), allow(system)), null),
          Arguments.of("this user's, named another way", meAnotherSpelling,
              List.of(allow(meAnotherSpelling)), null),
          Arguments.of("readable by Everyone", me,
              List.of(allow(me),
                  allow(everyone, AclEntryPermission.READ_DATA, AclEntryPermission.EXECUTE,
                      AclEntryPermission.READ_ACL)),
              null),
          Arguments.of("denied to Everyone", me, List.of(deny(everyone), allow(me)), null),
          Arguments.of("writable by Everyone", me,
              List.of(allow(me), allow(system),
                  allow(everyone, AclEntryPermission.READ_DATA, AclEntryPermission.WRITE_DATA)),
              "may be changed by Jeder"),
          Arguments.of("open to new folders by Users, for what is made in it", me,
              List.of(allow(me), inheritOnly(users, AclEntryPermission.APPEND_DATA)),
              "may be changed by VORDEFINIERT\\Benutzer"),
          Arguments.of("writable by the Entra ID user's local namesake", me,
              List.of(allow(me), allow(localNamesake)), "may be changed by LILEI-PC\\LiLei"),
          Arguments.of("owned by the local namesake", localNamesake, List.of(allow(me)),
              "belongs to LILEI-PC\\LiLei"),
          Arguments.of("writable by a group named as SYSTEM is in English", me,
              List.of(allow(me), allow(namedLikeSystem)), "may be changed by NT AUTHORITY\\SYSTEM"),
          Arguments.of("owned by a group named as Administrators is in English",
              namedLikeAdministrators, List.of(allow(me)), "belongs to BUILTIN\\Administrators"),
          Arguments.of("whose access list Users may rewrite", me,
              List.of(allow(me),
                  allow(users, AclEntryPermission.READ_DATA, AclEntryPermission.WRITE_ACL)),
              "may be changed by VORDEFINIERT\\Benutzer"),
          Arguments.of("writable by a user named as SYSTEM's SID", me,
              List.of(allow(me), allow(namedAsSystemSid)), "may be changed by S-1-5-18"),
          Arguments.of("owned by a group named as Administrators' SID", namedAsAdministratorsSid,
              List.of(allow(me)), "belongs to S-1-5-32-544"),
          Arguments.of("writable by a user whose SID hashes as SYSTEM's", me,
              List.of(allow(me), allow(hashedLikeSystem, AclEntryPermission.DELETE_CHILD)),
              "may be changed by LILEI-PC\\Mallory"));
    }

    @ParameterizedTest(name = "a folder {0}")
    @MethodSource("folders")
    void eachPrincipalIsKnownByItsSidAlone(
        String name, UserPrincipal owner, List<AclEntry> acl, String refusal) {
      for (boolean resolvesSids : new boolean[] {true, false}) {
        SystemPrincipals systemPrincipals = new SystemPrincipals(lookup(resolvesSids));
        assertEquals(refusal, WindowsRules.refusal(owner, acl, me, systemPrincipals),
            () -> (resolvesSids ? "SIDs resolved: " : "no SID resolved: ") + acl);
      }
    }

    /**
     * A file that holds a secret (the tool's overlay token), checked by the same rule with
     * reading counted: only this user and the system may read it, or change it.
     */
    Stream<Arguments> secretFiles() {
      return Stream.of(Arguments.of("this user's, SYSTEM and Administrators inherited", me,
                           List.of(allow(me), allow(system), allow(administrators)), null),
          Arguments.of("readable by Everyone", me,
              List.of(allow(me), allow(everyone, AclEntryPermission.READ_DATA)),
              "may be read or changed by Jeder"),
          Arguments.of("whose attributes and list Users may read", me,
              List.of(allow(me),
                  allow(users, AclEntryPermission.READ_ATTRIBUTES, AclEntryPermission.READ_ACL,
                      AclEntryPermission.SYNCHRONIZE)),
              null),
          Arguments.of("denied to Everyone", me, List.of(deny(everyone), allow(me)), null),
          Arguments.of("whose access list Users may rewrite", me,
              List.of(allow(me), allow(users, AclEntryPermission.WRITE_ACL)),
              "may be read or changed by VORDEFINIERT\\Benutzer"),
          Arguments.of("readable by a user whose SID hashes as SYSTEM's", me,
              List.of(allow(me), allow(hashedLikeSystem, AclEntryPermission.READ_DATA)),
              "may be read or changed by LILEI-PC\\Mallory"),
          Arguments.of("owned by the local namesake", localNamesake, List.of(allow(me)),
              "belongs to LILEI-PC\\LiLei"));
    }

    @ParameterizedTest(name = "a secret file {0}")
    @MethodSource("secretFiles")
    void aSecretFileMayBeReadByThisUserAndTheSystemAlone(
        String name, UserPrincipal owner, List<AclEntry> acl, String refusal) {
      for (boolean resolvesSids : new boolean[] {true, false}) {
        SystemPrincipals systemPrincipals = new SystemPrincipals(lookup(resolvesSids));
        assertEquals(refusal,
            WindowsAccess.refusal(owner, acl, me, systemPrincipals, WindowsAccess.READS_OR_CHANGES),
            () -> (resolvesSids ? "SIDs resolved: " : "no SID resolved: ") + acl);
      }
    }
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
