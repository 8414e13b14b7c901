package melvarin;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.fail;

import java.io.BufferedReader;
import java.io.IOException;
import java.io.InputStreamReader;
import java.nio.charset.StandardCharsets;
import java.nio.file.FileVisitResult;
import java.nio.file.Files;
import java.nio.file.LinkOption;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.nio.file.StandardCopyOption;
import java.nio.file.SimpleFileVisitor;
import java.nio.file.attribute.BasicFileAttributes;
import java.nio.file.attribute.FileTime;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.Comparator;
import java.util.List;
import java.util.concurrent.TimeUnit;
import java.util.stream.Collectors;
import java.util.stream.Stream;
import org.junit.jupiter.api.Assumptions;

/**
 * Other local users, for the tests of what they can do to the files we share with them. The
 * tests run as root, which makes their folders with any owner and mode, and runs programs as
 * another user through setpriv: uid 65534 (nobody) is the victim, 64000 (no passwd entry) the
 * attacker.
 */
public final class LocalUsers {
  public static final int ROOT = 0;
  public static final int VICTIM = 65534;
  public static final int ATTACKER = 64000;

  private LocalUsers() {}

  /**
   * Skips the calling test, saying why, unless it runs as root (as the check does) on a system of
   * POSIX users.
   */
  public static void assumeRoot() throws IOException {
    Assumptions.assumeFalse(
        Platform.WINDOWS, "needs POSIX users, setpriv and modes: not on Windows");
    int uid = (Integer) Files.getAttribute(Path.of("/proc/self"), "unix:uid");
    Assumptions.assumeTrue(uid == ROOT,
        "needs root, to give folders to other users and run programs as them (uid " + uid + ")");
  }

  private static Path reachableJavaHome;

  /**
   * A Java home that every user can reach: this VM's own, or, when a folder on the way to it is
   * closed to others (a runtime of the set-up's inside a checkout that only root can enter), a
   * copy of it (hard links where the file system allows) in a folder of root's, mode 0755, made
   * once for this VM and removed when it ends.
   */
  static synchronized Path reachableJavaHome() throws IOException {
    if (reachableJavaHome != null) {
      return reachableJavaHome;
    }
    Path home = Paths.get(System.getProperty("java.home")).toRealPath();
    boolean open = true;
    for (Path folder = home; folder != null; folder = folder.getParent()) {
      open &= ((Integer) Files.getAttribute(folder, "unix:mode") & 0001) != 0;
    }
    if (open) {
      return reachableJavaHome = home;
    }
    Path copies = own(Files.createTempDirectory(Paths.get("/tmp"), "melvarin-java-"), ROOT, 0755);
    Path copy = copies.resolve("java");
    try (Stream<Path> walk = Files.walk(home)) {
      for (Path from : (Iterable<Path>) walk::iterator) {
        Path to = copy.resolve(home.relativize(from).toString());
        if (Files.isDirectory(from, LinkOption.NOFOLLOW_LINKS)) {
          own(Files.createDirectory(to), ROOT, 0755);
        } else if (Files.isSymbolicLink(from)) {
          Files.createSymbolicLink(to, Files.readSymbolicLink(from));
        } else {
          try {
            Files.createLink(to, from);
          } catch (IOException | UnsupportedOperationException e) {
            Files.copy(from, to, StandardCopyOption.COPY_ATTRIBUTES);
          }
        }
      }
    }
    Runtime.getRuntime().addShutdownHook(new Thread(() -> {
      try (Stream<Path> walk = Files.walk(copies)) {
        for (Path path : walk.sorted(Comparator.reverseOrder()).collect(Collectors.toList())) {
          Files.deleteIfExists(path);
        }
      } catch (IOException e) {
        // Left in /tmp, root's and read-only to others.
      }
    }));
    return reachableJavaHome = copy;
  }

  /** The command prefix that runs a program as user and group {@code id}, with no other groups. */
  static List<String> setpriv(int id) {
    return Arrays.asList(
        "setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups", "--inh-caps=-all");
  }

  /** Gives {@code path} (not what a link points to) an owner, a group and, unless -1, a mode. */
  public static Path own(Path path, int id, int mode) throws IOException {
    Files.setAttribute(path, "unix:uid", id, LinkOption.NOFOLLOW_LINKS);
    Files.setAttribute(path, "unix:gid", id, LinkOption.NOFOLLOW_LINKS);
    if (mode >= 0) {
      Files.setAttribute(path, "unix:mode", mode);
    }
    return path;
  }

  /** A new folder of {@code id}'s with the given mode (octal, with the sticky bit as 01000). */
  public static Path folder(Path path, int id, int mode) throws IOException {
    return own(Files.createDirectory(path), id, mode);
  }

  /** A new file of {@code id}'s. */
  public static Path file(Path path, int id, int mode, String text) throws IOException {
    return own(Files.write(path, text.getBytes(StandardCharsets.UTF_8)), id, mode);
  }

  /** Dates {@code path} an hour back, as something left by an earlier run looks. */
  static Path anHourOld(Path path) throws IOException {
    Files.setLastModifiedTime(
        path, FileTime.fromMillis(System.currentTimeMillis() - TimeUnit.HOURS.toMillis(1)));
    return path;
  }

  /** Runs a command as root to its end and checks that it succeeded. */
  public static void run(String... command) throws IOException, InterruptedException {
    Process process = new ProcessBuilder(command).redirectErrorStream(true).start();
    String output = new String(process.getInputStream().readAllBytes(), StandardCharsets.UTF_8);
    assertEquals(0, process.waitFor(), () -> String.join(" ", command) + ": " + output);
  }

  /**
   * A new folder of root's under /tmp, mode 0755, for one test: the folders that the test gives
   * to other users go in it, and so do copies of what they run (jars, the attacker's program),
   * since they cannot reach the build tree when the checkout sits in a folder only root may
   * enter. {@link #close()} removes it and all in it, following no link.
   */
  public static final class Scratch implements AutoCloseable {
    final Path path;

    Scratch() throws IOException {
      path = own(Files.createTempDirectory(Path.of("/tmp"), "melvarin-users-"), ROOT, 0755);
    }

    /** A copy of {@code file} in this folder's bin/ (root's, mode 0755), once per name. */
    Path stage(Path file) throws IOException {
      Path bin = path.resolve("bin");
      if (!Files.isDirectory(bin, LinkOption.NOFOLLOW_LINKS)) {
        folder(bin, ROOT, 0755);
      }
      Path copy = bin.resolve(file.getFileName());
      if (!Files.exists(copy, LinkOption.NOFOLLOW_LINKS)) {
        own(Files.copy(file, copy), ROOT, 0755);
      }
      return copy;
    }

    @Override
    public void close() throws IOException {
      if (!Files.exists(path, LinkOption.NOFOLLOW_LINKS)) {
        return;
      }
      Files.walkFileTree(path, new SimpleFileVisitor<Path>() {
        @Override
        public FileVisitResult visitFile(Path file, BasicFileAttributes attributes)
            throws IOException {
          Files.delete(file);
          return FileVisitResult.CONTINUE;
        }

        @Override
        public FileVisitResult postVisitDirectory(Path folder, IOException error)
            throws IOException {
          if (error != null) {
            throw error;
          }
          Files.delete(folder);
          return FileVisitResult.CONTINUE;
        }
      });
    }
  }

  /**
   * Runs {@code melvarin-attacker args...} as user {@code id} to its end, from a copy staged where
   * that user can reach it; returns its output.
   */
  public static String attackOnce(int id, String... args) throws IOException, InterruptedException {
    try (Scratch scratch = new Scratch()) {
      List<String> command = new ArrayList<>(setpriv(id));
      command.add(scratch.stage(JavaVm.built("melvarin.attacker")).toString());
      command.addAll(Arrays.asList(args));
      Process process = new ProcessBuilder(command).redirectErrorStream(true).start();
      String output = new String(process.getInputStream().readAllBytes(), StandardCharsets.UTF_8);
      assertEquals(0, process.waitFor(), () -> command + ": " + output);
      return output.trim();
    }
  }

  /** A program of the tests' attacker running as another user until it is closed. */
  public static final class Attack implements AutoCloseable {
    private final Process process;
    private final Scratch own;

    private Attack(Process process, Scratch own) {
      this.process = process;
      this.own = own;
    }

    /**
     * Starts {@code melvarin-attacker args...} as user {@code id}, from a copy in a scratch folder
     * of its own (removed when the attack is closed), once it says it is ready.
     */
    public static Attack start(int id, String... args) throws IOException {
      Scratch scratch = new Scratch();
      try {
        return start(scratch, scratch, id, args);
      } catch (IOException | RuntimeException | Error e) {
        scratch.close();
        throw e;
      }
    }

    /**
     * Starts {@code melvarin-attacker args...} as user {@code id}, from a copy in {@code
     * scratch}, once it says it is ready.
     */
    public static Attack start(Scratch scratch, int id, String... args) throws IOException {
      return start(scratch, null, id, args);
    }

    private static Attack start(Scratch scratch, Scratch own, int id, String... args)
        throws IOException {
      List<String> command = new ArrayList<>(setpriv(id));
      command.add(scratch.stage(JavaVm.built("melvarin.attacker")).toString());
      command.addAll(Arrays.asList(args));
      Process process = new ProcessBuilder(command).redirectErrorStream(true).start();
      Attack attack = new Attack(process, own);
      String line = new BufferedReader(
          new InputStreamReader(process.getInputStream(), StandardCharsets.UTF_8))
                        .readLine();
      if (!"ready".equals(line)) {
        attack.close();
        fail("the attacker did not start: " + command + ": " + line);
      }
      return attack;
    }

    @Override
    public void close() {
      process.destroyForcibly();
      try {
        process.waitFor(10, TimeUnit.SECONDS);
      } catch (InterruptedException e) {
        Thread.currentThread().interrupt();
      }
      if (own != null) {
        try {
          own.close();
        } catch (IOException e) {
          // A folder of root's under /tmp, left behind.
        }
      }
    }
  }
}
