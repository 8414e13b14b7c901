package melvarin.cli.files;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static org.junit.jupiter.api.Assertions.fail;

import java.io.BufferedReader;
import java.io.FileInputStream;
import java.io.IOException;
import java.io.InputStream;
import java.io.InputStreamReader;
import java.nio.charset.StandardCharsets;
import java.nio.file.AccessDeniedException;
import java.nio.file.Files;
import java.nio.file.NoSuchFileException;
import java.nio.file.Path;
import java.nio.file.StandardCopyOption;
import java.util.Arrays;
import java.util.Collections;
import java.util.LinkedHashSet;
import java.util.List;
import java.util.Set;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.atomic.AtomicBoolean;
import java.util.stream.Collectors;
import java.util.stream.Stream;
import melvarin.JavaVm;
import melvarin.Platform;
import melvarin.StandInPlayer;
import org.junit.jupiter.api.AfterEach;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.condition.EnabledOnOs;
import org.junit.jupiter.api.condition.OS;
import org.junit.jupiter.api.io.TempDir;

/**
 * The tool's output file on Windows while a reader holds it open, as a streaming program's text
 * source or a virus scanner does (sharing reading and writing, not deletion): Windows then
 * refuses to rename anything over it. The write is tried again, never lost, never left half
 * done, and leaves no temporary file behind.
 */
@EnabledOnOs(
    value = OS.WINDOWS, disabledReason = "a reader's open file blocks a rename on Windows only")
class HeldOutputFileTest {
  @TempDir Path temp;

  /** The programs of a case have ended; under Wine their handles may outlive them a moment. */
  @AfterEach
  void emptyTheFolderOnceLetGo() throws Exception {
    JavaVm.deleteContentsWritten(temp);
  }

  /** melvarin-hold-file, holding a file open until closed. */
  static final class Holder implements AutoCloseable {
    private final Process process;

    Holder(Path file) throws IOException {
      process = JavaVm.startRetryingWine(
          new ProcessBuilder(Platform.command(Arrays.asList(
                                 JavaVm.built("melvarin.holder").toString(), file.toString())))
              .redirectError(ProcessBuilder.Redirect.INHERIT));
      String line = new BufferedReader(
          new InputStreamReader(process.getInputStream(), StandardCharsets.UTF_8))
                        .readLine();
      if (!"held".equals(line)) {
        process.destroyForcibly();
        fail("melvarin-hold-file did not hold " + file + ": " + line);
      }
    }

    @Override
    public void close() throws IOException {
      process.getOutputStream().close();
      try {
        if (!process.waitFor(60, TimeUnit.SECONDS)) {
          process.destroyForcibly();
          fail("melvarin-hold-file did not end");
        }
      } catch (InterruptedException e) {
        Thread.currentThread().interrupt();
        throw new IOException(e);
      }
      assertEquals(0, process.exitValue(), "melvarin-hold-file's exit status");
    }
  }

  private static String read(Path file) throws IOException {
    return new String(Files.readAllBytes(file), StandardCharsets.UTF_8);
  }

  /** Everything in {@code folder} but {@code keep}: a temporary file left behind, say. */
  private static List<Path> othersThan(Path folder, Path... keep) throws IOException {
    try (Stream<Path> entries = Files.list(folder)) {
      return entries.filter(p -> !Arrays.asList(keep).contains(p)).collect(Collectors.toList());
    }
  }

  @Test
  void aRenameRefusedForAMomentIsTriedAgain() throws Exception {
    Path file =
        Files.write(temp.resolve("now-playing.txt"), "old".getBytes(StandardCharsets.UTF_8));
    Path probe = Files.write(temp.resolve("probe"), "x".getBytes(StandardCharsets.UTF_8));
    InputStream reader = new FileInputStream(file.toFile());
    Thread release = new Thread(() -> {
      try {
        Thread.sleep(60);
        reader.close();
      } catch (IOException | InterruptedException e) {
        throw new AssertionError(e);
      }
    });
    try {
      // The reader's handle refuses a rename over the file, which is what is tried here.
      assertThrows(AccessDeniedException.class,
          ()
              -> Files.move(probe, file, StandardCopyOption.ATOMIC_MOVE,
                  StandardCopyOption.REPLACE_EXISTING));
      release.start();
      AtomicFile.write(file, "Band \u2013 Song");
    } finally {
      release.join();
      reader.close();
    }
    assertEquals("Band \u2013 Song", read(file));
    assertEquals(List.of(probe), othersThan(temp, file), "no temporary file is left");
  }

  @Test
  void aRenameRefusedThroughoutFailsAndLeavesTheFileWhole() throws Exception {
    Path file =
        Files.write(temp.resolve("now-playing.txt"), "old".getBytes(StandardCharsets.UTF_8));
    try (Holder holder = new Holder(file)) {
      assertThrows(AccessDeniedException.class, () -> AtomicFile.write(file, "new"));
      assertEquals("old", read(file));
    }
    assertEquals(List.of(), othersThan(temp, file), "no temporary file is left");
    AtomicFile.write(file, "new");
    assertEquals("new", read(file));
  }

  @Test
  void theToolsWriteWaitsForTheReaderAndIsNeitherLostNorSeenHalfDone() throws Exception {
    Path file = temp.resolve("now-playing.txt");
    Path err = temp.resolve("tool.err");
    String none = "nothing is playing";
    Process tool =
        JavaVm
            .tool(Arrays.asList("-Dmelvarin.tmpdir=" + temp.resolve("extract")), "--watch",
                "--interval", "50", "--output", file.toString(), "--placeholder", none)
            .start(err);
    Set<String> seen = Collections.synchronizedSet(new LinkedHashSet<>());
    AtomicBoolean polling = new AtomicBoolean(true);
    Thread poller = new Thread(() -> {
      while (polling.get()) {
        try {
          seen.add(read(file));
        } catch (NoSuchFileException e) {
          // Not written yet.
        } catch (IOException e) {
          seen.add("<read failed: " + e + ">");
        }
      }
    });
    try {
      tool.getOutputStream().close();
      try (StandInPlayer player = StandInPlayer.start("--artist", "Band", "--title", "Song")) {
        waitForFile(file, "Band - Song");
      }
      waitForFile(file, none);
      poller.start();
      try (Holder holder = new Holder(file)) {
        try (StandInPlayer player = StandInPlayer.start("--artist", "Other", "--title", "Tune")) {
          // The tool saw the change and its write was refused.
          waitForText(err, "cannot write");
          assertEquals(none, read(file), "held, the file keeps its whole old text");
          assertTrue(tool.isAlive(), "the tool goes on");
          holder.close();
          waitForFile(file, "Other - Tune");
        }
      }
      waitForFile(file, none);
    } finally {
      polling.set(false);
      if (poller.isAlive()) {
        poller.join();
      }
      // The folder goes once the test ends: the tool must have let go of it by then.
      tool.destroy();
      if (!tool.waitFor(60, TimeUnit.SECONDS)) {
        tool.destroyForcibly();
        assertTrue(tool.waitFor(60, TimeUnit.SECONDS), "the tool ended");
      }
    }
    // " - ": a whole text too, of a player looked at before it wrote its strings.
    Set<String> allowed = new LinkedHashSet<>(Arrays.asList(none, "Other - Tune", " - "));
    for (String content : seen) {
      assertTrue(allowed.contains(content), () -> "the file held [" + content + "]");
    }
    String errors = new String(JavaVm.readAll(err), StandardCharsets.UTF_8);
    assertTrue(errors.contains("cannot write"), () -> "the refused write is told: " + errors);
    assertFalse(JavaVm.hasJniWarning(errors), errors);
    assertEquals(
        List.of(err), othersThan(temp, file, temp.resolve("extract")), "no temporary file is left");
  }

  /** Waits until the text of {@code file} (a program's standard error, say) holds {@code part}. */
  private static void waitForText(Path file, String part) throws Exception {
    long deadline = System.nanoTime() + TimeUnit.SECONDS.toNanos(20);
    String last = "";
    while (System.nanoTime() < deadline) {
      last = new String(JavaVm.readAll(file), StandardCharsets.UTF_8);
      if (last.contains(part)) {
        return;
      }
      Thread.sleep(10);
    }
    throw new AssertionError("no \"" + part + "\" within 20 s in " + file + ": " + last);
  }

  private static void waitForFile(Path file, String content) throws Exception {
    long deadline = System.nanoTime() + TimeUnit.SECONDS.toNanos(20);
    String last = null;
    while (System.nanoTime() < deadline) {
      try {
        last = read(file);
        if (last.equals(content)) {
          return;
        }
      } catch (NoSuchFileException e) {
        // Not yet written.
      }
      Thread.sleep(10);
    }
    throw new AssertionError("the file never held [" + content + "], last [" + last + "]");
  }
}
