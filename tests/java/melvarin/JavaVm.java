package melvarin;

import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.fail;

import java.io.File;
import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.AccessDeniedException;
import java.nio.file.DirectoryNotEmptyException;
import java.nio.file.FileAlreadyExistsException;
import java.nio.file.FileSystemException;
import java.nio.file.Files;
import java.nio.file.LinkOption;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.Collections;
import java.util.HashMap;
import java.util.List;
import java.util.Map;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.atomic.AtomicLong;
import java.util.stream.Collectors;
import java.util.stream.Stream;

/**
 * Another Java VM of the JDK under test, with -Xcheck:jni and native access enabled as the README
 * says (ALL-UNNAMED on the class path, melvarin on the module path; from JDK 17 on), running the
 * jar or a class of the tests. From JDK 25 on, any line of its output that starts with "WARNING:"
 * fails the run.
 */
public final class JavaVm {
  /** The first JDK on which a VM's "WARNING:" line fails a test. */
  public static final int WARNINGS_FAIL_FROM = 25;

  /** The first JDK that knows --enable-native-access: JDK 11 ends at it ("Unrecognized option"). */
  public static final int NATIVE_ACCESS_FROM = 17;

  /** Why a case that gives a VM --enable-native-access is skipped on an older JDK. */
  public static final String NO_NATIVE_ACCESS = "needs --enable-native-access, which JDK "
      + NATIVE_ACCESS_FROM + " and later know and this JDK does not";

  /** Whether a VM's output holds a line that starts with "WARNING:". */
  public static boolean hasWarningLine(String output) {
    return output.startsWith("WARNING:") || output.contains("\nWARNING:");
  }

  /** The feature release of the JDK under test, e.g. 17 or 25. */
  public static int feature() {
    return Runtime.version().feature();
  }

  /** The markers of -Xcheck:jni's warnings. */
  static final List<String> JNI_WARNINGS =
      Arrays.asList("WARNING in native method", "WARNING: JNI local refs");

  /** Whether a VM's output holds a -Xcheck:jni warning. */
  public static boolean hasJniWarning(String output) {
    return JNI_WARNINGS.stream().anyMatch(output::contains);
  }

  /**
   * The options that the build gives every VM of the tests (melvarin.vm.options, separated by
   * spaces): under Wine, the number of processors, without which HotSpot warns that it cannot
   * learn the process's group affinity.
   */
  public static List<String> vmOptions() {
    String options = System.getProperty("melvarin.vm.options", "").trim();
    return options.isEmpty() ? List.of() : Arrays.asList(options.split(" +"));
  }

  private static final File NO_INPUT = new File(File.separatorChar == '\\' ? "NUL" : "/dev/null");

  private final List<String> command = new ArrayList<>();
  private final Map<String, String> environment = new HashMap<>();
  private long timeoutSeconds = 60;

  private JavaVm(String nativeAccess) {
    this(Paths.get(System.getProperty("java.home")), nativeAccess);
  }

  private JavaVm(Path javaHome, String nativeAccess) {
    command.add(javaHome.resolve("bin").resolve("java").toString());
    command.addAll(vmOptions());
    command.add("-Xcheck:jni");
    if (nativeAccess != null && feature() >= NATIVE_ACCESS_FROM) {
      command.add("--enable-native-access=" + nativeAccess);
    }
    command.add("-Dsun.stdout.encoding=UTF-8");
    command.add("-Dsun.stderr.encoding=UTF-8");
    // The tests' own cache folder, never the user's (a later option overrides it).
    String cache = System.getProperty("melvarin.cachedir");
    if (cache != null) {
      command.add("-Dmelvarin.cachedir=" + cache);
    }
  }

  /** Runs the VM as the user and group {@code id}, with no other groups, through setpriv. */
  JavaVm as(int id) throws IOException {
    // The other user runs this VM's JDK from where they can reach it.
    Path home = Paths.get(System.getProperty("java.home"));
    Path java = home.resolve("bin").resolve("java");
    if (command.get(0).equals(java.toString())) {
      command.set(0, LocalUsers.reachableJavaHome().resolve("bin").resolve("java").toString());
    }
    command.addAll(0, LocalUsers.setpriv(id));
    command.add(LocalUsers.setpriv(id).size() + 1, "-XX:-UsePerfData");
    return this;
  }

  /**
   * Leaves out the tests' cache folder, so that the VM uses the loader's default one (under
   * %LOCALAPPDATA% on Windows, which {@link #env} may name).
   */
  JavaVm withoutCacheFolder() {
    command.removeIf(option -> option.startsWith("-Dmelvarin.cachedir="));
    return this;
  }

  /**
   * Starts the VM through {@code prefix}, a command that ends by running the words after it
   * (unshare, {@code sh -c '...; exec "$@"' sh}).
   */
  JavaVm through(List<String> prefix) {
    command.addAll(0, prefix);
    return this;
  }

  /** Runs the VM with at most {@code count} open descriptors, through prlimit. */
  public JavaVm descriptors(int count) {
    command.addAll(0, Arrays.asList("prlimit", "--nofile=" + count + ":" + count));
    return this;
  }

  /** Sets a variable of the VM's environment. */
  public JavaVm env(String name, String value) {
    environment.put(name, value);
    return this;
  }

  /** How long {@link #run()} waits before it fails the test. */
  public JavaVm timeout(long seconds) {
    timeoutSeconds = seconds;
    return this;
  }

  private ProcessBuilder builder() {
    ProcessBuilder builder = new ProcessBuilder(Platform.command(command));
    builder.environment().remove("XDG_CACHE_HOME");
    builder.environment().putAll(environment);
    return builder;
  }

  /** A build's file, from the system property that names it. */
  public static Path built(String property) {
    String path = System.getProperty(property);
    if (path == null) {
      fail("the system property " + property + " is not set");
    }
    return Paths.get(path);
  }

  /** The jar with the classes and the native builds. */
  public static Path jar() {
    return built("melvarin.jar");
  }

  /** The folder of this build's library and programs. */
  public static Path bin() {
    return built("melvarin.bin");
  }

  /** The tool's jar, which finds the library's beside it. */
  public static Path cliJar() {
    return built("melvarin.cli.jar");
  }

  /** {@code java [options] -jar melvarin-cli.jar args...}. */
  public static JavaVm tool(List<String> options, String... args) {
    JavaVm vm = new JavaVm("ALL-UNNAMED");
    vm.command.addAll(options);
    vm.command.add("-jar");
    vm.command.add(cliJar().toString());
    vm.command.addAll(Arrays.asList(args));
    return vm;
  }

  /** {@code JAVA_HOME/bin/java [options] -jar melvarin-cli.jar args...}: another runtime's VM. */
  public static JavaVm toolOn(Path javaHome, List<String> options, String... args) {
    JavaVm vm = new JavaVm(javaHome, "ALL-UNNAMED");
    vm.command.addAll(options);
    vm.command.add("-jar");
    vm.command.add(cliJar().toString());
    vm.command.addAll(Arrays.asList(args));
    return vm;
  }

  /**
   * {@code java [options] -jar melvarin-cli.jar args...} with no native-access flag, as a user
   * types it: the jar's manifest alone must keep the VM quiet.
   */
  public static JavaVm toolAsTyped(List<String> options, String... args) {
    JavaVm vm = new JavaVm(null);
    vm.command.addAll(options);
    vm.command.add("-jar");
    vm.command.add(cliJar().toString());
    vm.command.addAll(Arrays.asList(args));
    return vm;
  }

  /** {@code java [options] -jar JAR args...} with no native-access flag, as a user types it. */
  public static JavaVm jarAsTyped(Path jar, List<String> options, String... args) {
    JavaVm vm = new JavaVm(null);
    vm.command.addAll(options);
    vm.command.add("-jar");
    vm.command.add(jar.toString());
    vm.command.addAll(Arrays.asList(args));
    return vm;
  }

  /** {@code java [options] -cp classpath mainClass args...}. */
  public static JavaVm main(
      List<String> options, List<Path> classpath, String mainClass, String... args) {
    JavaVm vm = new JavaVm("ALL-UNNAMED");
    vm.command.addAll(options);
    vm.command.add("-cp");
    vm.command.add(searchPath(classpath));
    vm.command.add(mainClass);
    vm.command.addAll(Arrays.asList(args));
    return vm;
  }

  /**
   * {@code JAVA_HOME/bin/java [options] -p modulepath -m module/mainClass args...}, with native
   * access for the module melvarin: the VM of the JDK under test, or of an image made from it.
   */
  public static JavaVm module(
      Path javaHome, List<String> options, List<Path> modulePath, String module, String... args) {
    return module(javaHome, "melvarin", options, modulePath, module, args);
  }

  /** As {@link #module}, with {@code --enable-native-access=nativeAccess}. */
  public static JavaVm module(Path javaHome, String nativeAccess, List<String> options,
      List<Path> modulePath, String module, String... args) {
    JavaVm vm = new JavaVm(javaHome, nativeAccess);
    vm.command.addAll(options);
    if (!modulePath.isEmpty()) {
      vm.command.add("-p");
      vm.command.add(searchPath(modulePath));
    }
    vm.command.add("-m");
    vm.command.add(module);
    vm.command.addAll(Arrays.asList(args));
    return vm;
  }

  private static String searchPath(List<Path> entries) {
    StringBuilder path = new StringBuilder();
    for (Path entry : entries) {
      if (path.length() > 0) {
        path.append(File.pathSeparatorChar);
      }
      path.append(entry);
    }
    return path.toString();
  }

  /**
   * What a finished VM left. {@link #out} and {@link #err} end their lines with "\n" on every
   * system; {@link #rawOut} is standard output's text as the VM wrote it ("\r\n" on Windows).
   */
  public static final class Result {
    public final int exit;
    public final String out;
    public final String err;
    public final String rawOut;

    Result(int exit, String out, String err) {
      this.exit = exit;
      this.rawOut = out;
      this.out = out.replace("\r\n", "\n");
      this.err = err.replace("\r\n", "\n");
    }

    @Override
    public String toString() {
      return "exit " + exit + ", stdout [" + out + "], stderr [" + err + "]";
    }
  }

  /**
   * Runs the VM to its end (at most a minute) and checks that it gave no JNI warning, nor, from
   * JDK {@value #WARNINGS_FAIL_FROM} on, any "WARNING:" line.
   */
  public Result run() throws IOException, InterruptedException {
    Result result = runAllowingWarnings();
    assertFalse(hasJniWarning(result.out + result.err), () -> "a JNI warning: " + result);
    if (feature() >= WARNINGS_FAIL_FROM) {
      assertFalse(hasWarningLine(result.out) || hasWarningLine(result.err),
          () -> "a warning from the VM: " + result);
    }
    return result;
  }

  /** Runs the VM to its end (at most a minute), whatever it prints. */
  public Result runAllowingWarnings() throws IOException, InterruptedException {
    Path out = scratchFile(".out");
    Path err = scratchFile(".err");
    try {
      Process process =
          startRetryingWine(builder()
                                .redirectOutput(out.toFile())
                                .redirectError(err.toFile())
                                .redirectInput(ProcessBuilder.Redirect.from(NO_INPUT)));
      if (!process.waitFor(timeoutSeconds, TimeUnit.SECONDS)) {
        process.destroyForcibly();
        process.waitFor();
        fail("the Java VM was still running after " + timeoutSeconds + " s: " + command
            + "; it had printed stdout [" + new String(readAll(out), StandardCharsets.UTF_8)
            + "], stderr [" + new String(readAll(err), StandardCharsets.UTF_8) + "]");
      }
      return new Result(process.exitValue(), new String(readAll(out), StandardCharsets.UTF_8),
          new String(readAll(err), StandardCharsets.UTF_8));
    } finally {
      deleteIfExists(out);
      deleteIfExists(err);
    }
  }

  private static final AtomicLong scratchFiles = new AtomicLong();

  /**
   * A new file in the temporary folder, named without a SecureRandom (which Files.createTempFile
   * seeds): a group under Wine runs without the tests' randomness provider, where JDK 21 and 25
   * would end at the first one.
   */
  static Path scratchFile(String suffix) throws IOException {
    Path folder = Paths.get(System.getProperty("java.io.tmpdir"));
    for (int attempt = 1;; attempt++) {
      Path file = folder.resolve(
          "melvarin-vm-" + System.nanoTime() + "-" + scratchFiles.incrementAndGet() + suffix);
      try {
        return Files.createFile(file);
      } catch (FileAlreadyExistsException e) {
        if (attempt == 100) {
          throw e;
        }
      }
    }
  }

  /**
   * Under Wine a child's handles may outlive its exit for a moment, so that a file it wrote is
   * still open (a sharing violation) when the exit is seen: such a file is read again.
   */
  public static byte[] readAll(Path file) throws IOException, InterruptedException {
    for (int attempt = 1;; attempt++) {
      try {
        return Files.readAllBytes(file);
      } catch (FileSystemException e) {
        if (attempt == 50 || !isSharingViolation(e)) {
          throw e;
        }
        Thread.sleep(20);
      }
    }
  }

  private static void deleteIfExists(Path file) throws IOException, InterruptedException {
    for (int attempt = 1;; attempt++) {
      try {
        Files.deleteIfExists(file);
        return;
      } catch (FileSystemException e) {
        // A folder that still shows a file deleted a moment ago (held by a dead process's
        // handle, under Wine) empties once that handle has gone.
        boolean heldUnderWine = File.separatorChar == '\\'
            && (isSharingViolation(e) || e instanceof DirectoryNotEmptyException);
        if (attempt == 250 || !heldUnderWine) {
          throw e;
        }
        Thread.sleep(20);
      }
    }
  }

  /**
   * Deletes a file that a VM which has just ended wrote (its standard error, say), once it is
   * really gone: under Wine a deleted file that a dead process's handle still holds stays in its
   * folder for a moment, so that the folder cannot be removed yet.
   */
  public static void deleteWritten(Path file) throws IOException, InterruptedException {
    deleteIfExists(file);
    for (int attempt = 1; Files.exists(file) && attempt < 250; attempt++) {
      Thread.sleep(20);
    }
  }

  /**
   * Empties {@code folder}, each file and folder in it once it is really gone (see {@link
   * #deleteWritten}), deepest first: for a test's folder that VMs which have just ended wrote to,
   * before the test's own clean-up removes it.
   */
  public static void deleteContentsWritten(Path folder) throws IOException, InterruptedException {
    if (!Files.isDirectory(folder, LinkOption.NOFOLLOW_LINKS)) {
      return;
    }
    List<Path> entries;
    try (Stream<Path> walk = Files.walk(folder)) {
      entries = walk.filter(p -> !p.equals(folder)).collect(Collectors.toList());
    }
    Collections.reverse(entries);
    for (Path entry : entries) {
      try {
        if (File.separatorChar == '\\') {
          // A read-only file (the loader's copies) is deleted only once that is taken off.
          Files.setAttribute(entry, "dos:readonly", false, LinkOption.NOFOLLOW_LINKS);
        }
        deleteWritten(entry);
      } catch (IOException e) {
        // Left to the test's own clean-up, which says what it could not remove.
      }
    }
  }

  private static boolean isSharingViolation(FileSystemException e) {
    return File.separatorChar == '\\'
        && (e instanceof AccessDeniedException
            || String.valueOf(e.getReason()).contains("Sharing"));
  }

  /** Starts the VM, with standard error going to {@code err}. */
  public Process start(Path err) throws IOException {
    return startRetryingWine(builder().redirectError(err.toFile()));
  }

  /**
   * Starts {@code builder}'s process. Under Wine, {@code CreateProcess} now and then fails with
   * ERROR_INTERNAL_ERROR (1359) while many processes start at once; a start that failed so is
   * made again, a few times.
   */
  public static Process startRetryingWine(ProcessBuilder builder) throws IOException {
    for (int attempt = 1;; attempt++) {
      try {
        return builder.start();
      } catch (IOException e) {
        if (!Platform.UNDER_WINE || attempt == 5
            || !String.valueOf(e.getMessage()).contains("error=1359")) {
          throw e;
        }
        try {
          Thread.sleep(200L * attempt);
        } catch (InterruptedException interrupted) {
          Thread.currentThread().interrupt();
          throw e;
        }
      }
    }
  }

  @Override
  public String toString() {
    return String.join(" ", command);
  }
}
