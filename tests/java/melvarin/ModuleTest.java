package melvarin;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static org.junit.jupiter.api.Assumptions.assumeTrue;

import java.io.BufferedReader;
import java.io.ByteArrayOutputStream;
import java.io.File;
import java.io.IOException;
import java.io.InputStream;
import java.io.InputStreamReader;
import java.io.PrintStream;
import java.lang.module.ModuleDescriptor;
import java.lang.module.ModuleFinder;
import java.net.HttpURLConnection;
import java.net.URL;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.Collections;
import java.util.List;
import java.util.Set;
import java.util.concurrent.TimeUnit;
import java.util.jar.JarEntry;
import java.util.jar.JarFile;
import java.util.regex.Matcher;
import java.util.regex.Pattern;
import java.util.spi.ToolProvider;
import java.util.stream.Collectors;
import javax.tools.JavaCompiler;
import org.junit.jupiter.api.AfterEach;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;

/**
 * The jars as named modules: what the JDK's tools read in them, a program of another module that
 * requires melvarin on the module path, and jlink images of that program and of the tool, each
 * reading a track that the stand-in player publishes.
 */
class ModuleTest {
  @TempDir Path temp;

  /** The VMs of a case have ended; under Wine their handles may outlive them a moment. */
  @AfterEach
  void emptyTheFolderOnceLetGo() throws Exception {
    JavaVm.deleteContentsWritten(temp);
  }

  /** Runs one of the JDK's tools in this VM; its exit status and everything it printed. */
  private static String tool(String name, int expectedExit, String... args) {
    assumeTrue(Platform.jdkTools(), Platform.NO_JDK_TOOLS);
    ToolProvider tool = ToolProvider.findFirst(name).orElseThrow(
        () -> new AssertionError("this JDK has no " + name));
    ByteArrayOutputStream out = new ByteArrayOutputStream();
    int exit;
    try (PrintStream print = new PrintStream(out, true, StandardCharsets.UTF_8)) {
      exit = tool.run(print, print, args);
    }
    String output = out.toString(StandardCharsets.UTF_8);
    assertEquals(expectedExit, exit, () -> name + " " + Arrays.toString(args) + ":\n" + output);
    return output;
  }

  private List<String> vmOptions() {
    return Arrays.asList("-Djava.library.path=/nowhere", "-Dmelvarin.tmpdir=" + temp.resolve("x"));
  }

  /** The names of the modules that {@code module} requires. */
  private static Set<String>
  requires(ModuleDescriptor module) {
    return module.requires()
        .stream()
        .map(ModuleDescriptor.Requires::name)
        .collect(Collectors.toSet());
  }

  /** The modules {@code module} requires only at compile time ({@code static}), or the others. */
  private static Set<String>
  requires(ModuleDescriptor module, boolean onlyStatic) {
    return module.requires()
        .stream()
        .filter(
            r -> r.modifiers().contains(ModuleDescriptor.Requires.Modifier.STATIC) == onlyStatic)
        .map(ModuleDescriptor.Requires::name)
        .collect(Collectors.toSet());
  }

  @Test
  void theJarDescribesTheModuleMelvarinWhichNeedsNothingButJavaBase() {
    String described =
        tool("jar", 0, "--describe-module", "--file", JavaVm.jar().toString(), "--release", "9");
    assertTrue(
        described.lines().anyMatch(line -> line.startsWith("melvarin@" + Version.NUMBER + " jar:")),
        described);
    Set<String> lines = described.lines().map(String::trim).collect(Collectors.toSet());
    assertTrue(lines.contains("exports melvarin"), described);
    assertFalse(described.contains("jdk.httpserver"), described);

    ModuleDescriptor module = ModuleFinder.of(JavaVm.jar())
                                  .find("melvarin")
                                  .orElseThrow(() -> new AssertionError("no module melvarin"))
                                  .descriptor();
    assertFalse(module.isAutomatic(), "a module of its own, not named after its file");
    assertEquals(Version.NUMBER, module.rawVersion().orElse(null), "the module's version");
    assertEquals(Set.of("java.base"), requires(module, false),
        "the library needs the JDK's base alone at run time");
    assertEquals(Set.of("java.logging"), requires(module, true),
        "java.logging only where present, for the loader's trace");
    assertEquals(Set.of("melvarin", "melvarin.internal"), module.packages(),
        "the natives' folders are no package");
    assertEquals(Set.of("melvarin"),
        module.exports()
            .stream()
            .filter(e -> !e.isQualified())
            .map(ModuleDescriptor.Exports::source)
            .collect(Collectors.toSet()),
        "the API, to every module");
    assertEquals(Set.of("melvarin.internal to [melvarin.cli]"),
        module.exports()
            .stream()
            .filter(ModuleDescriptor.Exports::isQualified)
            .map(e -> e.source() + " to " + e.targets())
            .collect(Collectors.toSet()),
        "what the tool shares with the library, to the tool alone");
  }

  @Test
  void theToolsJarIsTheModuleMelvarinCliWithTheServer() {
    ModuleDescriptor module = ModuleFinder.of(JavaVm.cliJar())
                                  .find("melvarin.cli")
                                  .orElseThrow(() -> new AssertionError("no module melvarin.cli"))
                                  .descriptor();
    assertFalse(module.isAutomatic(), "a module of its own, not named after its file");
    assertEquals(Version.NUMBER, module.rawVersion().orElse(null), "the module's version");
    assertEquals(Set.of("java.base", "melvarin"), requires(module));
    assertEquals(Set.of("melvarin.cli", "melvarin.cli.command", "melvarin.cli.overlay",
                     "melvarin.cli.files", "melvarin.cli.text"),
        module.packages(), "the rooms, and the page's folder is no package");
    assertEquals(Set.of(), module.exports(), "the tool has no API");
  }

  /** A module of its own that requires melvarin, compiled here with every lint on. */
  private Path compileConsumer() throws IOException {
    Path source = Files.createDirectories(temp.resolve("src/consumer"));
    Files.writeString(temp.resolve("src/module-info.java"),
        "module melvarin.consumer {\n  requires melvarin;\n}\n");
    Files.writeString(source.resolve("Main.java"),
        "package consumer;\n"
            + "import melvarin.AIMP;\n"
            + "import melvarin.NativeLibrary;\n"
            + "import melvarin.Track;\n"
            + "public final class Main {\n"
            + "  public static void main(String[] args) {\n"
            + "    Track track = AIMP.read().track().orElseThrow();\n"
            + "    System.out.println(track.artist() + \"|\" + track.title() + \"|\" + track.album());\n"
            + "    System.out.println(AIMP.class.getModule().getName());\n"
            + "    System.out.println(NativeLibrary.location());\n"
            + "  }\n"
            + "}\n");
    Path classes = temp.resolve("consumer");
    assumeTrue(Platform.jdkTools(), Platform.NO_JDK_TOOLS);
    JavaCompiler javac = javax.tools.ToolProvider.getSystemJavaCompiler();
    ByteArrayOutputStream diagnostics = new ByteArrayOutputStream();
    int exit = javac.run(null, diagnostics, diagnostics, "-Xlint:all", "-Werror", "--module-path",
        JavaVm.jar().toString(), "-d", classes.toString(),
        temp.resolve("src/module-info.java").toString(), source.resolve("Main.java").toString());
    assertEquals(0, exit, () -> "requires melvarin: " + diagnostics);
    return classes;
  }

  @Test
  void aProgramOnTheModulePathReadsATrackWithoutAWarning() throws Exception {
    Path consumer = compileConsumer();
    Path javaHome = Paths.get(System.getProperty("java.home"));
    List<Path> modulePath = Arrays.asList(JavaVm.jar(), consumer);
    try (StandInPlayer player =
             StandInPlayer.start("--artist", "Band", "--title", "Song", "--album", "Best")) {
      JavaVm.Result result =
          JavaVm.module(javaHome, vmOptions(), modulePath, "melvarin.consumer/consumer.Main").run();
      assertEquals(0, result.exit, result::toString);
      List<String> lines = result.out.lines().collect(Collectors.toList());
      assertEquals("Band|Song|Best", lines.get(0), result::toString);
      assertEquals("melvarin", lines.get(1), "the classes run in the module melvarin");
      assertTrue(lines.get(2).startsWith("copy bundled in the jar"), result::toString);
      assertEquals("", result.err, "nothing on standard error");

      // The flag is what keeps the VM quiet: without it, JDK 24 and later warn about
      // System::load, and the check above would have seen it.
      if (JavaVm.feature() >= 24) {
        JavaVm.Result unflagged = JavaVm
                                      .module(javaHome, "java.base", vmOptions(), modulePath,
                                          "melvarin.consumer/consumer.Main")
                                      .runAllowingWarnings();
        assertEquals(0, unflagged.exit, unflagged::toString);
        assertTrue(JavaVm.hasWarningLine(unflagged.err), unflagged::toString);
        assertTrue(unflagged.err.contains("--enable-native-access=melvarin"), unflagged::toString);
      }
    }
  }

  @Test
  void javaDashJarNeedsNoFlagToStayQuiet() throws Exception {
    try (StandInPlayer player =
             StandInPlayer.start("--artist", "Band", "--title", "Song", "--album", "Best")) {
      JavaVm.Result result =
          JavaVm.toolAsTyped(vmOptions(), "--format", "{artist}|{title}|{album}").run();
      assertEquals(0, result.exit, result::toString);
      assertEquals("Band|Song|Best", result.out.trim(), result::toString);
      assertEquals("", result.err, "nothing on standard error: no warning");
    }
  }

  /**
   * {@code java -jar melvarin.jar}, the library's jar alone: AIMP's three lines, a control
   * character of the player's replaced, no warning; given an option, it points at the tool.
   */
  @Test
  void theLibrarysJarPrintsThreeLinesAndPointsAtTheToolWhenGivenOptions() throws Exception {
    try (StandInPlayer player = StandInPlayer.start(
             "--artist", "Band\u001b[2J", "--title", "Song", "--album", "Best")) {
      JavaVm.Result result = JavaVm.jarAsTyped(JavaVm.jar(), vmOptions()).run();
      assertEquals(0, result.exit, result::toString);
      assertEquals(
          "Artist: Band\uFFFD[2J\nTitle:  Song\nAlbum:  Best\n", result.out, result::toString);
      assertEquals("", result.err, "nothing on standard error: no warning");
    }
    JavaVm.Result none = JavaVm.jarAsTyped(JavaVm.jar(), vmOptions()).run();
    assertEquals(1, none.exit, none::toString);
    assertEquals("player not running\n", none.err, none::toString);
    JavaVm.Result options =
        JavaVm.jarAsTyped(JavaVm.jar(), vmOptions(), "--watch", "--format", "{title}").run();
    assertEquals(64, options.exit, options::toString);
    assertEquals("", options.out, options::toString);
    // The tool's jar by the name it has in the release, beside this one.
    assertTrue(
        options.err.matches("(?s).*java -jar melvarin-cli-[0-9]+\\.[0-9]+\\.[0-9]+\\.jar --help.*"),
        options::toString);
  }

  /**
   * The tool's jar from the release folder, where the library's sits beside it as
   * melvarin-VERSION.jar: one file to start, no flag, no warning. Alone, it says in one line what
   * it misses and exits with 69, the status of a library that cannot be loaded.
   */
  @Test
  void theToolsJarRunsFromTheReleaseFolderAndSaysSoWhenTheLibraryIsMissing() throws Exception {
    Path release = Files.createDirectories(temp.resolve("LibMelvarin-" + Version.NUMBER));
    Path cli = release.resolve("melvarin-cli-" + Version.NUMBER + ".jar");
    Files.copy(JavaVm.cliJar(), cli);
    JavaVm.Result alone = JavaVm.jarAsTyped(cli, vmOptions(), "--version").run();
    assertEquals(69, alone.exit, alone::toString);
    assertEquals("", alone.out, alone::toString);
    assertEquals(1, alone.err.lines().count(), alone::toString);
    assertTrue(alone.err.contains("melvarin-" + Version.NUMBER + ".jar"), alone::toString);
    assertTrue(alone.err.contains(release.toString()), alone::toString);

    Files.copy(JavaVm.jar(), release.resolve("melvarin-" + Version.NUMBER + ".jar"));
    try (StandInPlayer player =
             StandInPlayer.start("--artist", "Band", "--title", "Song", "--album", "Best")) {
      JavaVm.Result result =
          JavaVm.jarAsTyped(cli, vmOptions(), "--format", "{artist}|{title}|{album}").run();
      assertEquals(0, result.exit, result::toString);
      assertEquals("Band|Song|Best\n", result.out, result::toString);
      assertEquals("", result.err, "nothing on standard error: no warning");
    }
  }

  /** Makes a jlink image of {@code modules} from {@code modulePath}; the modules it holds. */
  private List<String> jlink(Path image, List<Path> modulePath, String modules, String... more)
      throws IOException {
    List<String> args = new ArrayList<>();
    if (!modulePath.isEmpty()) {
      args.add("--module-path");
      args.add(
          modulePath.stream().map(Path::toString).collect(Collectors.joining(File.pathSeparator)));
    }
    args.addAll(Arrays.asList("--add-modules", modules, "--output", image.toString(),
        "--no-header-files", "--no-man-pages", "--strip-debug"));
    args.addAll(Arrays.asList(more));
    tool("jlink", 0, args.toArray(new String[0]));
    String line = Files.readAllLines(image.resolve("release"))
                      .stream()
                      .filter(l -> l.startsWith("MODULES="))
                      .findFirst()
                      .orElse("");
    return Arrays.asList(line.replaceAll("^MODULES=\"|\"$", "").split(" "));
  }

  @Test
  void aJlinkImageOfAProgramThatUsesTheLibraryHoldsNoHttpServer() throws Exception {
    Path image = temp.resolve("image");
    assertEquals(Arrays.asList("java.base", "melvarin", "melvarin.consumer"),
        jlink(image, Arrays.asList(JavaVm.jar(), compileConsumer()), "melvarin.consumer"),
        "the image holds the program, the library and java.base, no more");
    try (StandInPlayer player =
             StandInPlayer.start("--artist", "Band", "--title", "Song", "--album", "Best")) {
      JavaVm.Result result =
          JavaVm.module(image, vmOptions(), new ArrayList<>(), "melvarin.consumer/consumer.Main")
              .run();
      assertEquals(0, result.exit, result::toString);
      assertEquals("Band|Song|Best", result.out.lines().findFirst().orElse(""), result::toString);
    }
  }

  /**
   * A runtime of java.base alone (no jdk.httpserver): the tool does everything there, --serve
   * included, from the class path and from the module path.
   */
  @Test
  void onARuntimeOfJavaBaseAloneTheToolServes() throws Exception {
    Path image = temp.resolve("image");
    assertEquals(Arrays.asList("java.base"), jlink(image, Arrays.asList(), "java.base"));
    try (StandInPlayer player =
             StandInPlayer.start("--artist", "Band", "--title", "Song", "--album", "Best")) {
      JavaVm.Result format =
          JavaVm.toolOn(image, vmOptions(), "--format", "{artist}|{title}|{album}").run();
      assertEquals(0, format.exit, format::toString);
      assertEquals("Band|Song|Best\n", format.out, format::toString);
      assertServes(JavaVm.toolOn(image, vmOptions(), "--serve", "0", "--no-token"));
      assertServes(JavaVm.module(image, vmOptions(), Arrays.asList(JavaVm.jar(), JavaVm.cliJar()),
          "melvarin.cli/melvarin.cli.NowPlaying", "--serve", "0", "--no-token"));
    }
  }

  /** Starts {@code vm}, a tool told to serve, and reads the track from the address it prints. */
  private void assertServes(JavaVm vm) throws Exception {
    Path err = temp.resolve("serve-" + System.nanoTime() + ".err");
    Process tool = vm.start(err);
    try {
      String line =
          new BufferedReader(new InputStreamReader(tool.getInputStream(), StandardCharsets.UTF_8))
              .readLine();
      Matcher serving = Pattern.compile("serving http://127\\.0\\.0\\.1:(\\d+)/\r?")
                            .matcher(String.valueOf(line));
      assertTrue(serving.matches(), () -> line + "; " + readQuietly(err));
      HttpURLConnection json =
          (HttpURLConnection) new URL("http://127.0.0.1:" + serving.group(1) + "/now-playing.json")
              .openConnection();
      assertEquals(200, json.getResponseCode());
      try (InputStream in = json.getInputStream()) {
        String body = new String(in.readAllBytes(), StandardCharsets.UTF_8);
        assertTrue(body.contains("\"title\":\"Song\""), body);
      }
    } finally {
      tool.destroy();
      tool.waitFor(60, TimeUnit.SECONDS);
      tool.destroyForcibly();
    }
  }

  private static String readQuietly(Path file) {
    try {
      return new String(Files.readAllBytes(file), StandardCharsets.UTF_8);
    } catch (IOException e) {
      return e.toString();
    }
  }

  /**
   * The first jlink recipe of docs/java.md: the launcher's options in the image ({@code
   * --add-options=--enable-native-access=melvarin}), so that a plain start needs no flag and gives
   * no warning on JDK 24 and later. JDK 17's jlink takes a value that starts with "--" for an
   * option of its own, so there the value starts with a space.
   */
  @Test
  void aJlinkImageWithNativeAccessInItsOptionsStartsWithoutAFlagOrAWarning() throws Exception {
    assumeTrue(JavaVm.feature() >= JavaVm.NATIVE_ACCESS_FROM, JavaVm.NO_NATIVE_ACCESS);
    Path image = temp.resolve("image");
    jlink(image, Arrays.asList(JavaVm.jar(), compileConsumer()), "melvarin.consumer",
        JavaVm.feature() >= 22 ? "--add-options=--enable-native-access=melvarin"
                               : "--add-options= --enable-native-access=melvarin",
        "--launcher", "now-playing=melvarin.consumer/consumer.Main");
    try (StandInPlayer player =
             StandInPlayer.start("--artist", "Band", "--title", "Song", "--album", "Best")) {
      // No --enable-native-access here: run() fails on any "WARNING:" line from JDK 25 on.
      JavaVm.Result result = JavaVm
                                 .module(image, (String) null, vmOptions(), new ArrayList<>(),
                                     "melvarin.consumer/consumer.Main")
                                 .run();
      assertEquals(0, result.exit, result::toString);
      assertEquals("Band|Song|Best", result.out.lines().findFirst().orElse(""), result::toString);
      assertEquals("", result.err, "no warning");
    }
    assertTrue(Files.isExecutable(image.resolve("bin/now-playing")), "the image's launcher");
  }

  /**
   * The jar's entries in a folder, as docs/java.md's {@code jar xf} leaves them, then with the
   * module descriptor moved from {@code META-INF/versions/9/} to the top (jmod reads no
   * multi-release jar) and the bundled native builds removed.
   */
  private Path unpackForJmod(Path folder) throws IOException {
    try (JarFile jar = new JarFile(JavaVm.jar().toFile())) {
      for (JarEntry entry : Collections.list(jar.entries())) {
        String name = entry.getName();
        if (entry.isDirectory() || name.startsWith("melvarin/native/")
            || (name.startsWith("META-INF/versions/") && !name.endsWith("/module-info.class"))) {
          continue;
        }
        Path target = folder.resolve(name.replace("META-INF/versions/9/", ""));
        Files.createDirectories(target.getParent());
        try (InputStream in = jar.getInputStream(entry)) {
          Files.copy(in, target);
        }
      }
    }
    return folder;
  }

  /**
   * The second jlink recipe of docs/java.md, for packagers: the library as a jmod without the
   * bundled copies, whose native library goes into the image's own lib folder ({@code jmod create
   * --libs}), and {@code -Dmelvarin.library.skipBundled=true} in the launcher's options, so that
   * the loader takes the image's library and nothing is ever extracted.
   */
  @Test
  void aJlinkImageFromAJmodWithItsLibraryExtractsNothing() throws Exception {
    assumeTrue(JavaVm.feature() >= JavaVm.NATIVE_ACCESS_FROM, JavaVm.NO_NATIVE_ACCESS);
    Path libs = Files.createDirectories(temp.resolve("libs"));
    String own = System.mapLibraryName("LibMelvarin");
    Files.copy(JavaVm.bin().resolve(own), libs.resolve(own));
    Path classes = unpackForJmod(Files.createDirectories(temp.resolve("classes")));
    Path jmods = Files.createDirectories(temp.resolve("jmods"));
    tool("jmod", 0, "create", "--class-path", classes.toString(), "--libs", libs.toString(),
        "--module-version", Version.NUMBER, jmods.resolve("melvarin.jmod").toString());
    Path image = temp.resolve("image");
    assertEquals(Arrays.asList("java.base", "melvarin", "melvarin.consumer"),
        jlink(image, Arrays.asList(jmods, compileConsumer()), "melvarin.consumer", "--add-options",
            "-Dmelvarin.library.skipBundled=true --enable-native-access=melvarin"));
    assertTrue(Files.isRegularFile(image.resolve("lib").resolve(own)), "the image's library");
    Path cache = temp.resolve("cache");
    Path extract = temp.resolve("extract");
    List<String> options = Arrays.asList("-Djava.library.path=/nowhere",
        "-Dmelvarin.cachedir=" + cache, "-Dmelvarin.tmpdir=" + extract);
    try (StandInPlayer player =
             StandInPlayer.start("--artist", "Band", "--title", "Song", "--album", "Best")) {
      JavaVm.Result result = JavaVm
                                 .module(image, (String) null, options, new ArrayList<>(),
                                     "melvarin.consumer/consumer.Main")
                                 .run();
      assertEquals(0, result.exit, result::toString);
      List<String> lines = result.out.lines().collect(Collectors.toList());
      assertEquals("Band|Song|Best", lines.get(0), result::toString);
      assertFalse(lines.get(2).startsWith("copy bundled"), result::toString);
      assertEquals("", result.err, "no warning");
    }
    assertFalse(Files.exists(cache), "nothing was put in a cache folder");
    assertFalse(Files.exists(extract), "nothing was extracted");
  }

  @Test
  void aJlinkImageOfTheToolReadsATrack() throws Exception {
    Path image = temp.resolve("image");
    assertEquals(Arrays.asList("java.base", "melvarin", "melvarin.cli"),
        jlink(image, Arrays.asList(JavaVm.jar(), JavaVm.cliJar()), "melvarin.cli"),
        "the image holds the tool and what it requires, no more");
    try (StandInPlayer player =
             StandInPlayer.start("--artist", "Band", "--title", "Song", "--album", "Best")) {
      JavaVm.Result result =
          JavaVm
              .module(image, vmOptions(), new ArrayList<>(), "melvarin.cli/melvarin.cli.NowPlaying",
                  "--format", "{artist}|{title}|{album}")
              .run();
      assertEquals(0, result.exit, result::toString);
      assertEquals("Band|Song|Best", result.out.trim(), result::toString);
    }
  }
}
