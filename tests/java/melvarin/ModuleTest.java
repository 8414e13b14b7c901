package melvarin;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.ByteArrayOutputStream;
import java.io.File;
import java.io.IOException;
import java.io.PrintStream;
import java.lang.module.ModuleDescriptor;
import java.lang.module.ModuleFinder;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.Set;
import java.util.spi.ToolProvider;
import java.util.stream.Collectors;
import javax.tools.JavaCompiler;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;

/**
 * The jars as named modules: what the JDK's tools read in them, a program of another module that
 * requires melvarin on the module path, and jlink images of that program and of the tool, each
 * reading a track that the stand-in player publishes.
 */
class ModuleTest {
  @TempDir Path temp;

  /** Runs one of the JDK's tools in this VM; its exit status and everything it printed. */
  private static String tool(String name, int expectedExit, String... args) {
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
    assertEquals(Set.of("java.base"), requires(module), "the library needs the JDK's base alone");
    assertEquals(Set.of("melvarin"), module.packages(), "the natives' folders are no package");
    assertEquals(Set.of("melvarin"),
        module.exports()
            .stream()
            .map(ModuleDescriptor.Exports::source)
            .collect(Collectors.toSet()));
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
    assertEquals(Set.of("melvarin.cli"), module.packages(), "the page's folder is no package");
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

  /** Makes a jlink image of {@code modules} from {@code modulePath}; the modules it holds. */
  private List<String> jlink(Path image, List<Path> modulePath, String modules, String... more)
      throws IOException {
    List<String> args = new ArrayList<>(Arrays.asList("--module-path",
        modulePath.stream().map(Path::toString).collect(Collectors.joining(File.pathSeparator)),
        "--add-modules", modules, "--output", image.toString(), "--no-header-files",
        "--no-man-pages", "--strip-debug"));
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
