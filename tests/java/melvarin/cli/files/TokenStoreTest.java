package melvarin.cli.files;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNotEquals;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static org.junit.jupiter.api.Assumptions.assumeTrue;

import java.io.ByteArrayOutputStream;
import java.io.IOException;
import java.io.PrintStream;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.LinkOption;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.nio.file.attribute.AclEntry;
import java.nio.file.attribute.AclEntryPermission;
import java.nio.file.attribute.AclEntryType;
import java.nio.file.attribute.AclFileAttributeView;
import java.nio.file.attribute.PosixFilePermissions;
import java.nio.file.attribute.UserPrincipal;
import java.util.ArrayList;
import java.util.HashMap;
import java.util.List;
import java.util.Map;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.atomic.AtomicInteger;
import java.util.regex.Matcher;
import java.util.regex.Pattern;
import melvarin.Platform;
import melvarin.Reading;
import melvarin.Track;
import melvarin.cli.InProcess;
import melvarin.cli.NowPlayingTest;
import melvarin.cli.command.ServeMode;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.condition.DisabledOnOs;
import org.junit.jupiter.api.condition.EnabledOnOs;
import org.junit.jupiter.api.condition.OS;
import org.junit.jupiter.api.io.TempDir;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.ValueSource;

/** The overlay's token, kept from one start of the server to the next. */
class TokenStoreTest {
  private static final Reading SONG = Reading.playing(Track.of("Band", "Song", "Best"));
  private static final Pattern SERVING =
      Pattern.compile("serving http://127\\.0\\.0\\.1:[0-9]+/\\?token=([0-9a-f]{48})");

  @TempDir Path temp;

  /** What one start of the server printed and wrote on standard error. */
  static final class Start {
    final int exit;
    final String token;
    final String err;

    Start(int exit, String token, String err) {
      this.exit = exit;
      this.token = token;
      this.err = err;
    }

    @Override
    public String toString() {
      return "exit " + exit + ", token " + token + ", stderr [" + err + "]";
    }
  }

  /**
   * Starts the tool's server in this VM, waits for the address it prints (or for its end), then
   * stops it as an interrupt does.
   */
  static Start serve(String... options) throws Exception {
    String[] args = new String[options.length + 2];
    args[0] = "--serve";
    args[1] = "127.0.0.1:0";
    System.arraycopy(options, 0, args, 2, options.length);
    ByteArrayOutputStream out = new ByteArrayOutputStream();
    ByteArrayOutputStream err = new ByteArrayOutputStream();
    AtomicInteger exit = new AtomicInteger(-1);
    Thread tool = new Thread(
        ()
            -> exit.set(InProcess.run(args, new PrintStream(out, true, StandardCharsets.UTF_8),
                new PrintStream(err, true, StandardCharsets.UTF_8), () -> SONG)));
    tool.start();
    long deadline = System.nanoTime() + TimeUnit.MINUTES.toNanos(1);
    while (
        tool.isAlive() && !out.toString("UTF-8").contains("\n") && System.nanoTime() < deadline) {
      Thread.sleep(10);
    }
    tool.interrupt();
    tool.join();
    // The first line: the overlay's address (the setup page's follows it).
    String printed = out.toString("UTF-8").split("\n", -1)[0].trim();
    Matcher serving = SERVING.matcher(printed);
    return new Start(
        exit.get(), serving.matches() ? serving.group(1) : null, err.toString("UTF-8"));
  }

  private static String read(Path file) throws IOException {
    return new String(Files.readAllBytes(file), StandardCharsets.UTF_8);
  }

  @Test
  void theTokenOutlivesTheServerAndANewOneReplacesIt() throws Exception {
    Path file = temp.resolve("overlay-token");
    Start first = serve("--token-file", file.toString());
    assertEquals(0, first.exit, first::toString);
    assertTrue(first.token != null, first::toString);
    assertEquals(first.token + "\n", read(file));
    Start second = serve("--token-file", file.toString());
    assertEquals(first.token, second.token, "the address pasted into OBS still works");
    Start renewed = serve("--token-file", file.toString(), "--new-token");
    assertEquals(0, renewed.exit, renewed::toString);
    assertNotEquals(first.token, renewed.token);
    assertEquals(renewed.token + "\n", read(file));
    assertEquals(renewed.token, serve("--token-file", file.toString()).token);
    try (java.util.stream.Stream<Path> files = Files.list(temp)) {
      assertEquals(1, files.count(), "nothing left beside it");
    }
    if (!Platform.WINDOWS) {
      assertEquals("rw-------", PosixFilePermissions.toString(Files.getPosixFilePermissions(file)));
    }
  }

  @Test
  void theDefaultFolderIsMadeForThisUserAlone() throws Exception {
    Path file = temp.resolve("config").resolve("melvarin").resolve("overlay-token");
    String token = TokenStore.token(file, true, false, ServeMode::newToken);
    assertEquals(token, TokenStore.token(file, true, false, ServeMode::newToken));
    if (!Platform.WINDOWS) {
      assertEquals("rwx------",
          PosixFilePermissions.toString(Files.getPosixFilePermissions(file.getParent())));
      assertEquals("rw-------", PosixFilePermissions.toString(Files.getPosixFilePermissions(file)));
    }
  }

  @Test
  void aFileWithoutATokenIsRefusedNotReplaced() throws Exception {
    Path file = temp.resolve("overlay-token");
    // Made by the tool, so private; then its text is damaged.
    assertEquals(0, serve("--token-file", file.toString()).exit);
    Files.write(file, "not a token".getBytes(StandardCharsets.UTF_8));
    Start start = serve("--token-file", file.toString());
    assertEquals(74, start.exit, start::toString);
    assertTrue(start.err.contains("holds no token"), start::toString);
    assertEquals("not a token", read(file));
  }

  /** Files that others may read or change, and links: refused, even when asked for a new one. */
  @ParameterizedTest
  @ValueSource(strings = {"rw-r--r--", "rw--w----", "rw----r--", "link", "link to own",
                   "other user", "shared folder"})
  @DisabledOnOs(value = OS.WINDOWS, disabledReason = "POSIX modes, owners and links")
  void
  aFileThatOthersCouldReadOrReplaceIsRefused(String kind) throws Exception {
    Path folder = Files.createDirectory(temp.resolve("folder"));
    Path file = folder.resolve("overlay-token");
    String kept = "0123456789abcdef0123456789abcdef\n";
    Path elsewhere = temp.resolve("elsewhere");
    Files.write(elsewhere, kept.getBytes(StandardCharsets.UTF_8));
    Files.setPosixFilePermissions(elsewhere, PosixFilePermissions.fromString("rw-------"));
    String message;
    switch (kind) {
      case "link":
      case "link to own":
        Files.createSymbolicLink(file, kind.equals("link") ? temp.resolve("nothing") : elsewhere);
        message = "not a regular file (a symbolic link)";
        break;
      case "other user":
        assumeTrue(SafeFolder.me() == 0, "needs root, to give a file away");
        Files.copy(elsewhere, file);
        Files.setAttribute(file, "unix:uid", 65534);
        message = "belongs to another user (uid 65534)";
        break;
      case "shared folder":
        Files.copy(elsewhere, file);
        Files.setPosixFilePermissions(folder, PosixFilePermissions.fromString("rwxrwxrwx"));
        message = "may be changed by other users (mode 777)";
        break;
      default:
        Files.copy(elsewhere, file);
        Files.setPosixFilePermissions(file, PosixFilePermissions.fromString(kind));
        message = "may be read or changed by other users";
        break;
    }
    for (String renew : new String[] {null, "--new-token"}) {
      Start start = renew == null ? serve("--token-file", file.toString())
                                  : serve("--token-file", file.toString(), renew);
      assertEquals(74, start.exit, start::toString);
      assertEquals(null, start.token, start::toString);
      assertTrue(start.err.startsWith("melvarin: the overlay's token: "), start::toString);
      assertTrue(start.err.contains(message), start::toString);
    }
    assertEquals(kept, read(elsewhere), "what a link leads to is left as it was");
    if (!Files.isSymbolicLink(file)) {
      assertEquals(kept, read(file), "the refused file is left as it was");
    }
    assertTrue(!Files.exists(temp.resolve("nothing"), LinkOption.NOFOLLOW_LINKS));
    try (java.util.stream.Stream<Path> files = Files.list(folder)) {
      assertEquals(1, files.count(), "nothing made beside it");
    }
  }

  /** On Windows, a file whose access list lets Everyone read it. */
  @Test
  @EnabledOnOs(OS.WINDOWS)
  void aFileThatEveryoneMayReadIsRefusedOnWindows() throws Exception {
    Path file = temp.resolve("overlay-token");
    assertEquals(0, serve("--token-file", file.toString()).exit);
    String kept = read(file);
    AclFileAttributeView view = Files.getFileAttributeView(file, AclFileAttributeView.class);
    UserPrincipal everyone =
        file.getFileSystem().getUserPrincipalLookupService().lookupPrincipalByGroupName("Everyone");
    List<AclEntry> acl = new ArrayList<>(view.getAcl());
    acl.add(AclEntry.newBuilder()
                .setType(AclEntryType.ALLOW)
                .setPrincipal(everyone)
                .setPermissions(AclEntryPermission.READ_DATA)
                .build());
    view.setAcl(acl);
    assumeTrue(view.getAcl().stream().anyMatch(entry -> entry.principal().equals(everyone)),
        "this system dropped the entry for Everyone");
    Start start = serve("--token-file", file.toString());
    assertEquals(74, start.exit, start::toString);
    assertTrue(start.err.contains("may be read or changed by"), start::toString);
    assertEquals(kept, read(file), "the refused file is left as it was");
  }

  @Test
  void tokenOptionsGoWithTheServerAndItsToken() {
    String[][] cases = {{"--token-file", "t"}, {"--new-token"},
        {"--serve", "0", "--no-token", "--new-token"},
        {"--serve", "0", "--no-token", "--token-file", "t"}};
    String[] messages = {"--token-file goes with --serve", "--new-token goes with --serve",
        "--new-token and --no-token exclude each other",
        "--token-file and --no-token exclude each other"};
    for (int i = 0; i < cases.length; i++) {
      NowPlayingTest.Run run = new NowPlayingTest.Run(cases[i], SONG);
      assertEquals(64, run.exit, run::toString);
      assertTrue(run.err.contains(messages[i]), run::toString);
    }
  }

  @Test
  @DisabledOnOs(OS.WINDOWS)
  void theDefaultFileIsInTheConfigurationFolder() {
    Map<String, String> env = new HashMap<>();
    assertEquals(Paths.get("/home/me/.config/melvarin/overlay-token"),
        TokenStore.defaultFile(false, env, "/home/me"));
    env.put("XDG_CONFIG_HOME", "relative/config");
    assertEquals(Paths.get("/home/me/.config/melvarin/overlay-token"),
        TokenStore.defaultFile(false, env, "/home/me"), "a relative base is passed over");
    env.put("XDG_CONFIG_HOME", "/srv/config");
    assertEquals(Paths.get("/srv/config/melvarin/overlay-token"),
        TokenStore.defaultFile(false, env, "/home/me"));
    assertEquals(null, TokenStore.defaultFile(false, new HashMap<>(), null));
  }

  @Test
  @EnabledOnOs(OS.WINDOWS)
  void theDefaultFileIsInTheRoamingApplicationData() {
    Map<String, String> env = new HashMap<>();
    env.put("LOCALAPPDATA", "C:\\Users\\me\\AppData\\Local");
    assertEquals(Paths.get("C:\\Users\\me\\AppData\\Local\\melvarin\\overlay-token"),
        TokenStore.defaultFile(true, env, "C:\\Users\\me"));
    env.put("APPDATA", "C:\\Users\\me\\AppData\\Roaming");
    assertEquals(Paths.get("C:\\Users\\me\\AppData\\Roaming\\melvarin\\overlay-token"),
        TokenStore.defaultFile(true, env, "C:\\Users\\me"));
    assertEquals(null, TokenStore.defaultFile(true, new HashMap<>(), "C:\\Users\\me"));
  }
}
