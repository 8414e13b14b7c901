package melvarin.cli;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.concurrent.TimeUnit;
import java.util.stream.Collectors;
import java.util.stream.Stream;
import melvarin.JavaVm;
import melvarin.StandInPlayer;
import org.junit.jupiter.api.AfterEach;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.condition.DisabledOnOs;
import org.junit.jupiter.api.condition.OS;
import org.junit.jupiter.api.io.TempDir;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.Arguments;
import org.junit.jupiter.params.provider.MethodSource;

/**
 * What the tool's standard output carries when the VM's encodings cannot hold a title, as
 * Windows' ANSI code page (Cp1252 on an English Windows) holds no Japanese, Cyrillic or emoji: a
 * pipe or a file gets UTF-8 whatever the VM's encodings say; a terminal gets the encoding that the
 * VM chose for it, the one the terminal shows.
 */
class OutputEncodingTest {
  /** Japanese, Cyrillic and an emoji beyond the Basic Multilingual Plane (a surrogate pair). */
  private static final String TITLE = "東京フラッシュ Москва \uD83C\uDFB5";

  @TempDir Path temp;

  /** The VMs of a case have ended; under Wine their handles may outlive them a moment. */
  @AfterEach
  void emptyTheFolderOnceLetGo() throws Exception {
    JavaVm.deleteContentsWritten(temp);
  }

  /** The VM's encodings of its text and streams, all set to one that holds none of the title. */
  private List<String> latin1() {
    return Arrays.asList("-Dfile.encoding=ISO-8859-1", "-Dstdout.encoding=ISO-8859-1",
        "-Dsun.stdout.encoding=ISO-8859-1", "-Dstderr.encoding=ISO-8859-1",
        "-Dsun.stderr.encoding=ISO-8859-1", "-Dmelvarin.tmpdir=" + temp.resolve("extract"));
  }

  static Stream<Arguments> outputs() {
    return Stream.of(
        Arguments.of(Arrays.asList("--format", "{artist} - {title}"), "Band - " + TITLE + "\n"),
        Arguments.of(Arrays.asList("--json"),
            "{\"state\":\"playing\",\"artist\":\"Band\",\"title\":\"" + TITLE
                + "\",\"album\":\"Best\"}\n"),
        Arguments.of(Arrays.asList("--format", "{title}", "--output", "FILE"), TITLE + "\n"));
  }

  @ParameterizedTest
  @MethodSource("outputs")
  void aPipeGetsUtf8WhateverTheVmsEncoding(List<String> args, String expected) throws Exception {
    Path file = temp.resolve("now-playing.txt");
    List<String> command = new ArrayList<>();
    for (String arg : args) {
      command.add(arg.equals("FILE") ? file.toString() : arg);
    }
    try (StandInPlayer player =
             StandInPlayer.start("--artist", "Band", "--title", TITLE, "--album", "Best")) {
      JavaVm.Result result = JavaVm.tool(latin1(), command.toArray(new String[0])).run();
      assertEquals(0, result.exit, result::toString);
      // Read back as UTF-8: any '?' or byte of another encoding would show here.
      assertEquals(expected, result.out, result::toString);
    }
    if (args.contains("--output")) {
      assertEquals(TITLE, new String(Files.readAllBytes(file), StandardCharsets.UTF_8));
    }
  }

  /**
   * The same tool with its standard input and output on a terminal (a pseudo-terminal that
   * script(1) opens): the VM's encoding for that terminal, here ISO-8859-1, which writes each
   * character it cannot hold as '?'.
   */
  @Test
  @DisabledOnOs(value = OS.WINDOWS, disabledReason = "script(1) opens the terminal")
  void aTerminalGetsTheEncodingTheVmChoseForIt() throws Exception {
    Path script = Paths.get("/usr/bin/script");
    if (!Files.isExecutable(script)) {
      throw new AssertionError("no " + script + " (Debian's bsdutils)");
    }
    List<String> java = new ArrayList<>();
    java.add(Paths.get(System.getProperty("java.home"), "bin", "java").toString());
    if (JavaVm.feature() >= JavaVm.NATIVE_ACCESS_FROM) {
      java.add("--enable-native-access=ALL-UNNAMED");
    }
    java.addAll(latin1());
    java.addAll(Arrays.asList("-jar", JavaVm.cliJar().toString(), "--format", "[{title}]"));
    String line = java.stream().map(OutputEncodingTest::quote).collect(Collectors.joining(" "));
    Path typed = temp.resolve("terminal.out");
    try (StandInPlayer player =
             StandInPlayer.start("--artist", "Band", "--title", TITLE, "--album", "Best")) {
      Process process = new ProcessBuilder(script.toString(), "-qec", line, "/dev/null")
                            .redirectOutput(typed.toFile())
                            .redirectErrorStream(true)
                            .start();
      process.getOutputStream().close();
      if (!process.waitFor(60, TimeUnit.SECONDS)) {
        process.destroyForcibly();
        throw new AssertionError("the tool on a terminal did not end: " + line);
      }
      String shown = new String(Files.readAllBytes(typed), StandardCharsets.ISO_8859_1);
      assertEquals(0, process.exitValue(), shown);
      // One '?' for each character, the emoji's two UTF-16 units included.
      assertTrue(shown.contains("[??????? ?????? ?]"), shown);
    }
  }

  private static String quote(String arg) {
    return "'" + arg.replace("'", "'\\''") + "'";
  }
}
