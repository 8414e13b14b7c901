package melvarin;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.BufferedReader;
import java.io.IOException;
import java.io.InputStream;
import java.io.InputStreamReader;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.attribute.FileTime;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.concurrent.TimeUnit;
import java.util.jar.JarEntry;
import java.util.jar.JarFile;
import java.util.stream.Collectors;
import java.util.stream.Stream;
import org.junit.jupiter.api.AfterEach;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.condition.DisabledOnOs;
import org.junit.jupiter.api.condition.EnabledOnOs;
import org.junit.jupiter.api.condition.OS;
import org.junit.jupiter.api.io.TempDir;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.Arguments;
import org.junit.jupiter.params.provider.MethodSource;

/**
 * The loader for real: each case a Java VM of its own (a library loads once per class loader),
 * which makes its first call and tells where the library came from.
 */
class LoadingInFreshVmTest {
  private static final String BUNDLED =
      "loaded from copy bundled in the jar (" + Platform.bundledResource() + "): ";

  @TempDir Path temp;

  /** The VMs of a case have ended; under Wine their handles may outlive them a moment. */
  @AfterEach
  void emptyTheFolderOnceLetGo() throws Exception {
    JavaVm.deleteContentsWritten(temp);
  }

  private static Path library() {
    return JavaVm.bin().resolve(Platform.libraryFileName());
  }

  private static Path testClasses() {
    return JavaVm.built("melvarin.tests.jar");
  }

  private Path cache() {
    return temp.resolve("cache");
  }

  private List<String> options(String... more) {
    List<String> all = new ArrayList<>(Arrays.asList(more));
    all.add("-Dmelvarin.tmpdir=" + temp.resolve("extract"));
    all.add("-Dmelvarin.cachedir=" + cache());
    return all;
  }

  private JavaVm.Result probe(Path jar, String... options) throws Exception {
    return JavaVm.main(options(options), Arrays.asList(testClasses(), jar), "melvarin.LoaderProbe")
        .run();
  }

  private List<Path> entries(Path folder) throws IOException {
    if (!Files.isDirectory(folder)) {
      return new ArrayList<>();
    }
    try (Stream<Path> entries = Files.list(folder)) {
      return entries.collect(Collectors.toList());
    }
  }

  @Test
  void sixteenThreadsAtFirstUseLoadOneCopy() throws Exception {
    JavaVm.Result result =
        JavaVm
            .main(options("-Djava.library.path=" + Platform.nowhere()),
                Arrays.asList(testClasses(), JavaVm.jar()), "melvarin.LoaderProbe", "concurrent")
            .run();
    assertEquals(0, result.exit, result::toString);
    assertTrue(result.out.startsWith("copies 1\nloaded from copy bundled"), result::toString);
  }

  @Test
  void thePropertysFileIsLoadedAndNothingIsExtracted() throws Exception {
    JavaVm.Result result = probe(JavaVm.jar(), "-Dmelvarin.library.path=" + library(),
        "-Djava.library.path=" + Platform.nowhere());
    assertEquals(0, result.exit, result::toString);
    assertEquals(
        "loaded from system property melvarin.library.path: " + library(), result.out.trim());
    assertEquals(List.of(), entries(cache()), "nothing is extracted");
    assertEquals(List.of(), entries(temp.resolve("extract")));
  }

  static Stream<Arguments> wrongProperties() {
    return Stream.of(Arguments.of("relative/libLibMelvarin.so",
                         "not an absolute path: relative/libLibMelvarin.so"),
        Arguments.of(Platform.absentLibrary(), "no such file: " + Platform.absentLibrary()),
        Arguments.of(Platform.root(), "not a regular file: " + Platform.root()));
  }

  @ParameterizedTest(name = "[{0}]")
  @MethodSource("wrongProperties")
  void aWrongPropertyIsFinalEvenWhenAnotherAttemptWouldLoad(String value, String reason)
      throws Exception {
    // Both the bundled copy and java.library.path would load; neither is tried.
    JavaVm.Result result = probe(
        JavaVm.jar(), "-Dmelvarin.library.path=" + value, "-Djava.library.path=" + JavaVm.bin());
    assertEquals(3, result.exit, result::toString);
    assertEquals("error: cannot load the native library LibMelvarin (os.name="
            + System.getProperty("os.name") + ", os.arch=" + System.getProperty("os.arch")
            + "): system property melvarin.library.path: " + reason
            + " (no other attempt is made while it is set)",
        result.out.trim());
    assertEquals(List.of(), entries(cache()));
  }

  @Test
  void theBundledCopyIsCachedOnceAndLaterStartsLoadTheSameFile() throws Exception {
    JavaVm.Result first = probe(JavaVm.jar(), "-Djava.library.path=" + Platform.nowhere());
    assertEquals(0, first.exit, first::toString);
    assertTrue(first.out.startsWith(BUNDLED), first::toString);
    Path file = Path.of(first.out.trim().substring(BUNDLED.length()));
    assertEquals(cache(), file.getParent());
    assertTrue(Files.exists(file), "the copy stays for the next start");
    Object key =
        Files.readAttributes(file, java.nio.file.attribute.BasicFileAttributes.class).fileKey();

    JavaVm.Result second = probe(JavaVm.jar(), "-Djava.library.path=" + Platform.nowhere());
    assertEquals(first.out, second.out);
    assertEquals(key,
        Files.readAttributes(file, java.nio.file.attribute.BasicFileAttributes.class).fileKey(),
        "the same file, not a new copy");
    assertEquals(List.of(file), entries(cache()));
  }

  /** The jar's own entry of this system's library. */
  private static byte[] bundledBytes() throws IOException {
    try (JarFile jar = new JarFile(JavaVm.jar().toFile())) {
      JarEntry entry = jar.getJarEntry(Platform.bundledResource());
      try (InputStream in = jar.getInputStream(entry)) {
        return in.readAllBytes();
      }
    }
  }

  /**
   * With no cache folder named, the jar's loader puts the DLL in the melvarin folder of
   * %LOCALAPPDATA% (here a new one), loads it from there, and a second start loads that same
   * file without writing it again.
   */
  @Test
  @EnabledOnOs(value = OS.WINDOWS, disabledReason = "%LOCALAPPDATA% is Windows's")
  void onWindowsTheCopyIsCachedUnderLocalAppDataAndASecondStartLoadsItWithoutExtracting()
      throws Exception {
    Path local = Files.createDirectory(temp.resolve("Local"));
    List<String> options = Arrays.asList("-Djava.library.path=" + Platform.nowhere(),
        "-Dmelvarin.tmpdir=" + temp.resolve("extract"));
    JavaVm.Result first =
        JavaVm.main(options, Arrays.asList(testClasses(), JavaVm.jar()), "melvarin.LoaderProbe")
            .withoutCacheFolder()
            .env("LOCALAPPDATA", local.toString())
            .run();
    assertEquals(0, first.exit, first::toString);
    assertTrue(first.out.startsWith(BUNDLED), first::toString);
    assertEquals("", first.err, "-Xcheck:jni and the VM say nothing");
    Path file = Path.of(first.out.trim().substring(BUNDLED.length()));
    assertEquals(local.resolve("melvarin"), file.getParent());
    assertTrue(file.getFileName().toString().matches("LibMelvarin-[0-9]+-[0-9a-f]{8}\\.dll"),
        file::toString);
    assertArrayEquals(bundledBytes(), Files.readAllBytes(file), "the jar's DLL, byte for byte");

    FileTime old = FileTime.fromMillis(System.currentTimeMillis() - TimeUnit.HOURS.toMillis(1));
    Files.setLastModifiedTime(file, old);
    JavaVm.Result second =
        JavaVm.main(options, Arrays.asList(testClasses(), JavaVm.jar()), "melvarin.LoaderProbe")
            .withoutCacheFolder()
            .env("LOCALAPPDATA", local.toString())
            .run();
    assertEquals(first.out, second.out);
    assertEquals(old, Files.getLastModifiedTime(file), "the second start extracts nothing");
    assertEquals(List.of(file), entries(local.resolve("melvarin")));
    assertEquals(List.of(), entries(temp.resolve("extract")));
  }

  /** The same with the user's own %LOCALAPPDATA%, as a user's first call finds it. */
  @Test
  @EnabledOnOs(value = OS.WINDOWS, disabledReason = "%LOCALAPPDATA% is Windows's")
  void onWindowsTheUsersOwnLocalAppDataHoldsTheCopy() throws Exception {
    String local = System.getenv("LOCALAPPDATA");
    assertTrue(local != null && Path.of(local).isAbsolute(), "LOCALAPPDATA: " + local);
    JavaVm.Result result =
        JavaVm
            .main(Arrays.asList("-Djava.library.path=" + Platform.nowhere(),
                      "-Dmelvarin.tmpdir=" + temp.resolve("extract")),
                Arrays.asList(testClasses(), JavaVm.jar()), "melvarin.LoaderProbe")
            .withoutCacheFolder()
            .run();
    assertEquals(0, result.exit, result::toString);
    assertTrue(result.out.startsWith(BUNDLED + Path.of(local, "melvarin")), result::toString);
    assertEquals("", result.err);
  }

  @Test
  void theSystemSearchIsTheLastResort() throws Exception {
    JavaVm.Result result =
        probe(JavaVm.built("melvarin.classes.jar"), "-Djava.library.path=" + JavaVm.bin());
    assertEquals(0, result.exit, result::toString);
    assertEquals("loaded from java.library.path: " + library(), result.out.trim());
  }

  @Test
  void whenAllFailTheErrorListsEveryAttempt() throws Exception {
    JavaVm.Result result =
        probe(JavaVm.built("melvarin.classes.jar"), "-Djava.library.path=" + Platform.nowhere());
    assertEquals(3, result.exit, result::toString);
    String out = result.out;
    assertTrue(out.contains("os.name=" + System.getProperty("os.name")), out);
    assertTrue(out.contains("os.arch=" + System.getProperty("os.arch")), out);
    assertTrue(out.contains("1. system property melvarin.library.path: not set"), out);
    assertTrue(out.contains("2. copy bundled in the jar (" + Platform.bundledResource() + "): "
                   + "not in the jar"),
        out);
    assertTrue(out.contains("3. java.library.path: no " + Platform.libraryFileName() + " in "
                   + Platform.nowhere()),
        out);
  }

  @Test
  void aSecondClassLoaderLeavesTheFirstOnesCopyToItsVm() throws Exception {
    Path err = temp.resolve("two-loaders.err");
    Process vm = JavaVm
                     .main(options("-Djava.library.path=" + Platform.nowhere()),
                         Arrays.asList(testClasses()), "melvarin.LoaderProbe", "two-loaders",
                         JavaVm.jar().toString())
                     .start(err);
    try (BufferedReader out = new BufferedReader(
             new InputStreamReader(vm.getInputStream(), StandardCharsets.UTF_8))) {
      String first = out.readLine();
      String second = out.readLine();
      assertEquals("ready", out.readLine(), () -> first + "\n" + second + "\n" + read(err));
      assertTrue(first.startsWith("first " + BUNDLED.substring("loaded from ".length())), first);
      Path copy = Path.of(first.substring(first.indexOf("): ") + 3));
      assertTrue(second.startsWith("second copy bundled"), second);
      assertTrue(!second.endsWith(copy.toString()), "each class loader has a copy of its own");

      // Another VM's start, while both class loaders hold their copies.
      JavaVm.Result other = probe(JavaVm.jar(), "-Djava.library.path=" + Platform.nowhere());
      assertEquals(0, other.exit, other::toString);
      assertTrue(Files.exists(copy), "the first class loader's copy is gone");

      vm.getOutputStream().close();
      assertEquals("both still call", out.readLine(), () -> read(err));
    } finally {
      vm.destroy();
      vm.waitFor(60, TimeUnit.SECONDS);
    }
  }

  @Test
  void whereNothingLoadsTheCheckAnswersAndEachUseThrowsTheLoadersErrorEveryTime() throws Exception {
    JavaVm.Result result =
        JavaVm
            .main(options("-Djava.library.path=" + Platform.nowhere()),
                Arrays.asList(testClasses(), JavaVm.built("melvarin.classes.jar")),
                "melvarin.LoaderProbe", "unavailable")
            .run();
    assertEquals(0, result.exit, result::toString);
    String uses = "read java.lang.UnsatisfiedLinkError (the loader's)\n"
        + "currentTrack java.lang.UnsatisfiedLinkError\n"
        + "watch java.lang.UnsatisfiedLinkError (the loader's)\n"
        + "ensureAvailability java.lang.UnsatisfiedLinkError (the loader's)\n";
    assertTrue(result.out.startsWith("available false\ncause java.lang.UnsatisfiedLinkError\n"
                   + uses + uses + "message cannot load the native library LibMelvarin"),
        result::toString);
    assertTrue(result.out.contains("2. copy bundled in the jar"), result::toString);
  }

  /**
   * A full disk at a first start: the cache and the temporary base on a tmpfs of 64 KiB, filled,
   * in a mount namespace of the VM's own; the VM started from a folder holding another user's
   * library under the name java.library.path looks for, with an empty entry (the current
   * folder) in LD_LIBRARY_PATH.
   */
  @DisabledOnOs(value = OS.WINDOWS, disabledReason = "mount namespaces and root: Linux only")
  @Test
  void aCopyThatCannotBePlacedEndsLoadingWithItsReasonAndNothingInTheCurrentFolderRuns()
      throws Exception {
    LocalUsers.assumeRoot();
    Path small = Files.createDirectory(temp.resolve("small"));
    Path current = Files.createDirectory(temp.resolve("current"));
    Files.copy(JavaVm.built("melvarin.intruder"), current.resolve("libLibMelvarin.so"));
    Path marker = temp.resolve("intruded");
    List<String> fullDisk =
        Arrays.asList("unshare", "--mount", "--propagation", "private", "sh", "-c",
            "mount -t tmpfs -o size=64k tmpfs \"$1\" && { dd if=/dev/zero of=\"$1/fill\" bs=4k "
                + "2>/dev/null; cd \"$2\"; } && shift 2 && exec \"$@\"",
            "sh", small.toString(), current.toString());
    JavaVm.Result result =
        JavaVm
            .main(Arrays.asList("-Dmelvarin.cachedir=" + small.resolve("cache"),
                      "-Dmelvarin.tmpdir=" + small),
                Arrays.asList(testClasses(), JavaVm.jar()), "melvarin.LoaderProbe")
            .through(fullDisk)
            .env("LD_LIBRARY_PATH", ":/nowhere")
            .env("MELVARIN_INTRUDER_MARKER", marker.toString())
            .run();
    assertFalse(Files.exists(marker), () -> "the library in the current folder ran: " + result);
    assertEquals(3, result.exit, result::toString);
    assertTrue(result.out.contains("2. copy bundled in the jar (melvarin/native/linux-x86_64/"
                   + "libLibMelvarin.so): no cache folder (cannot put a copy in "
                   + small.resolve("cache")),
        result::toString);
    assertEquals(2, result.out.split("No space left on device", -1).length - 1,
        () -> "the reason, for the cache and for the base: " + result);
    assertTrue(result.out.contains("3. java.library.path: not searched"), result::toString);
  }

  /**
   * Root, as in a container, with a read-only home (bound read-only in a mount namespace of the
   * VM's own) and no cache folder set: the copy goes under a base of root's with the sticky bit,
   * as /tmp is.
   */
  @DisabledOnOs(value = OS.WINDOWS, disabledReason = "mount namespaces and root: Linux only")
  @Test
  void rootWithAReadOnlyHomeLoadsFromAPerStartFolderUnderRootsStickyBase() throws Exception {
    LocalUsers.assumeRoot();
    Path home = LocalUsers.folder(temp.resolve("home"), LocalUsers.ROOT, 0700);
    Path base = LocalUsers.folder(temp.resolve("tmp"), LocalUsers.ROOT, 01777);
    List<String> readOnlyHome =
        Arrays.asList("unshare", "--mount", "--propagation", "private", "sh", "-c",
            "mount --bind \"$1\" \"$1\" && mount -o remount,bind,ro \"$1\" && shift && exec \"$@\"",
            "sh", home.toString());
    JavaVm.Result result =
        JavaVm
            .main(Arrays.asList("-Dmelvarin.cachedir=", "-Duser.home=" + home,
                      "-Dmelvarin.tmpdir=" + base, "-Djava.library.path=" + Platform.nowhere()),
                Arrays.asList(testClasses(), JavaVm.jar()), "melvarin.LoaderProbe")
            .through(readOnlyHome)
            .run();
    assertEquals(0, result.exit, result::toString);
    assertTrue(result.out.startsWith(BUNDLED + base + "/melvarin-"), result::toString);
    assertEquals(List.of(), entries(home), "nothing could be made in the home");
  }

  /**
   * The cache and the temporary base under a profile folder named 李雷: the VM loads the copy,
   * from there where it can, and else (Windows in a code page without those characters, which
   * JDK 21 and 25 hand the path in) from a folder it can load from.
   */
  @Test
  void aCacheUnderAFolderOutsideTheCodePageStillLoads() throws Exception {
    JavaVm.Result result = JavaVm
                               .main(options("-Djava.library.path=" + Platform.nowhere()),
                                   Arrays.asList(testClasses(), JavaVm.jar()),
                                   "melvarin.LoaderProbe", "unicode", temp.toString())
                               .run();
    assertEquals(0, result.exit, result::toString);
    assertTrue(result.out.startsWith("loaded from copy bundled in the jar"), result::toString);
    Path file = Path.of(result.out.trim().substring(result.out.indexOf("): ") + 3));
    String encoding = System.getProperty("sun.jnu.encoding");
    boolean windowsAnsi = System.getProperty("os.name").startsWith("Windows")
        && !java.nio.charset.Charset.forName(encoding).equals(StandardCharsets.UTF_8)
        && !java.nio.charset.Charset.forName(encoding).newEncoder().canEncode("\u674e\u96f7");
    assertEquals(windowsAnsi ? null : temp.resolve("\u674e\u96f7").resolve("cache"),
        windowsAnsi ? null : file.getParent(), file::toString);
    assertEquals(windowsAnsi, !file.toString().contains("\u674e\u96f7"), file::toString);
  }

  /**
   * A user.name that names no account, as a work or school account signed in through Entra ID
   * may give on Windows: "this user" is never looked up by name (under Wine, a loader that did
   * so failed with UserPrincipalNotFoundException and loaded nothing).
   */
  @Test
  void aUserNameThatNamesNoAccountDoesNotMatter() throws Exception {
    JavaVm.Result result = probe(JavaVm.jar(), "-Duser.name=lilei@contoso.onmicrosoft.com",
        "-Djava.library.path=" + temp.resolve("nowhere"));
    assertEquals(0, result.exit, result::toString);
    assertTrue(result.out.startsWith(BUNDLED + cache()), result::toString);
  }

  private static String read(Path file) {
    try {
      return Files.readString(file);
    } catch (IOException e) {
      return e.toString();
    }
  }
}
