package melvarin;

import static melvarin.LocalUsers.ATTACKER;
import static melvarin.LocalUsers.ROOT;
import static melvarin.LocalUsers.VICTIM;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.ByteArrayOutputStream;
import java.io.IOException;
import java.io.PrintStream;
import java.nio.charset.StandardCharsets;
import java.nio.file.DirectoryStream;
import java.nio.file.Files;
import java.nio.file.LinkOption;
import java.nio.file.Path;
import java.nio.file.attribute.DosFileAttributeView;
import java.nio.file.attribute.PosixFilePermissions;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.stream.Stream;
import melvarin.cli.InProcess;
import org.junit.jupiter.api.AfterEach;
import org.junit.jupiter.api.BeforeEach;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.condition.DisabledOnOs;
import org.junit.jupiter.api.condition.OS;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.Arguments;
import org.junit.jupiter.params.provider.MethodSource;
import org.junit.jupiter.params.provider.ValueSource;

/**
 * What another local user can do to the jar's user through the folders they share: plant things
 * in a temporary folder, own the folder itself, swap folders for links in a loop, plant links at
 * the names the tool writes. Each case runs the victim (uid 65534, or root) against the
 * attacker's doing (uid 64000) and checks that the victim's files are untouched and that no
 * library of the attacker's ran.
 */
@DisabledOnOs(value = OS.WINDOWS, disabledReason = Platform.POSIX_ONLY)
class LocalAttacksTest {
  /** Where this test's folders go: a folder that the other users can reach. */
  private LocalUsers.Scratch scratch;
  private Path temp;
  /** The class path of the victim's VM, copied where the victim can read it. */
  private List<Path> classPath;
  /** A shared temporary folder, as /tmp is: root's, mode 1777. */
  private Path shared;
  /** The victim's home: their private files. */
  private Path home;
  /** A cache folder that the loader must refuse (the attacker's), so that it uses the base. */
  private Path theirCache;

  @BeforeEach
  void setUp() throws IOException {
    LocalUsers.assumeRoot();
    scratch = new LocalUsers.Scratch();
    temp = scratch.path;
    classPath = Arrays.asList(
        scratch.stage(JavaVm.built("melvarin.tests.jar")), scratch.stage(JavaVm.jar()));
    shared = LocalUsers.folder(temp.resolve("shared"), ROOT, 01777);
    home = LocalUsers.folder(temp.resolve("home"), VICTIM, 0700);
    theirCache = LocalUsers.folder(temp.resolve("their-cache"), ATTACKER, 0777);
  }

  @AfterEach
  void tearDown() throws IOException {
    if (scratch != null) {
      scratch.close();
    }
  }

  /** The victim's VM makes its first call, the bundled copy going under {@code base}. */
  private JavaVm.Result victimStarts(Path base, Path cache) throws Exception {
    List<String> options = new ArrayList<>(Arrays.asList("-Dmelvarin.tmpdir=" + base,
        "-Dmelvarin.cachedir=" + cache, "-Duser.home=" + home, "-Djava.library.path=/nowhere"));
    return JavaVm.main(options, classPath, "melvarin.LoaderProbe")
        .as(VICTIM)
        .env("MELVARIN_INTRUDER_MARKER", home.resolve("intruded").toString())
        .timeout(30)
        .run();
  }

  private static void assertLoadedTheJarsCopy(JavaVm.Result result) {
    assertEquals(0, result.exit, result::toString);
    assertTrue(result.out.startsWith("loaded from copy bundled in the jar"), result::toString);
  }

  /** Something planted in the shared folder, and the harm that a start must not do. */
  interface Planting {
    /** Plants it; returns the check that nothing was harmed. */
    Harm plant(Path shared, Path home) throws Exception;
  }

  interface Harm {
    void assertNone() throws Exception;
  }

  static Stream<Arguments> plantings() {
    return Stream.of(
        Arguments.of("the victim's own melvarin-notes folder",
            (Planting) (shared, home) -> {
              Path notes = LocalUsers.folder(shared.resolve("melvarin-notes"), VICTIM, 0700);
              Path file = LocalUsers.file(notes.resolve("notes.txt"), VICTIM, 0600, "mine");
              LocalUsers.anHourOld(notes);
              return () -> assertTrue(Files.exists(file), "the victim's notes were deleted");
            }),
        Arguments.of("a FIFO in another user's melvarin-trap",
            (Planting) (shared, home) -> {
              Path trap = LocalUsers.folder(shared.resolve("melvarin-trap"), ATTACKER, 0755);
              LocalUsers.run("mkfifo", trap.resolve("p").toString());
              LocalUsers.own(trap.resolve("p"), ATTACKER, -1);
              LocalUsers.anHourOld(trap);
              return () -> assertTrue(Files.exists(trap.resolve("p"), LinkOption.NOFOLLOW_LINKS));
            }),
        Arguments.of("a link to the victim's file in another user's melvarin-evil",
            (Planting) (shared, home) -> {
              Path key = LocalUsers.file(home.resolve("key"), VICTIM, 0600, "secret");
              // Marked read-only the DOS way (user.DOSATTRIB), as a Samba share leaves it.
              Files.getFileAttributeView(key, DosFileAttributeView.class).setReadOnly(true);
              Path evil = LocalUsers.folder(shared.resolve("melvarin-evil"), ATTACKER, 0755);
              LocalUsers.own(Files.createSymbolicLink(evil.resolve("key"), key), ATTACKER, -1);
              LocalUsers.anHourOld(evil);
              return () -> {
                assertEquals("secret", Files.readString(key));
                assertTrue(Files.readAttributes(key, "dos:readonly").get("readonly").equals(true),
                    "the victim's file lost its read-only mark");
              };
            }));
  }

  @ParameterizedTest(name = "{0}")
  @MethodSource("plantings")
  void plantedThingsInTheSharedFolderAreLeftAlone(String name, Planting planting) throws Exception {
    Harm harm = planting.plant(shared, home);
    assertLoadedTheJarsCopy(victimStarts(shared, theirCache));
    harm.assertNone();
  }

  @Test
  void aFolderSwappedInALoopForALinkToTheVictimsFolderDeletesNothing() throws Exception {
    Path notes = LocalUsers.folder(home.resolve("notes"), VICTIM, 0700);
    Path file = LocalUsers.file(notes.resolve("notes.txt"), VICTIM, 0600, "mine");
    // Deep in the attacker's own melvarin-evil (so that the loop leaves its date alone), a folder
    // holding a file of the same name, swapped in a loop with a link to the victim's folder: a
    // walk by path lands in one or the other.
    Path evil = LocalUsers.folder(shared.resolve("melvarin-evil"), ATTACKER, 0755);
    Path inner = LocalUsers.folder(evil.resolve("inner"), ATTACKER, 0755);
    Path sub = LocalUsers.folder(inner.resolve("sub"), ATTACKER, 0777);
    LocalUsers.file(sub.resolve("notes.txt"), ATTACKER, 0666, "theirs");
    Path link =
        LocalUsers.own(Files.createSymbolicLink(inner.resolve("link"), notes), ATTACKER, -1);
    LocalUsers.anHourOld(evil);
    try (LocalUsers.Attack attack = LocalUsers.Attack.start(
             scratch, ATTACKER, "exchange", sub.toString(), link.toString())) {
      for (int start = 0; start < 10; start++) {
        assertLoadedTheJarsCopy(victimStarts(shared, theirCache));
        assertTrue(Files.exists(file), "the victim's notes were deleted at start " + start);
      }
    }
  }

  @Test
  void aBaseFolderThatAnotherUserOwnsIsNotUsed() throws Exception {
    // Mode 1777 like /tmp, but the attacker's: they may rename anything in it.
    Path theirs = LocalUsers.folder(temp.resolve("their-tmp"), ATTACKER, 01777);
    JavaVm.Result result = victimStarts(theirs, theirCache);
    assertFalse(result.out.startsWith("loaded from copy bundled"), result::toString);
    assertTrue(result.out.contains(theirs + " belongs to another user (uid " + ATTACKER + ")"),
        result::toString);
    try (DirectoryStream<Path> entries = Files.newDirectoryStream(theirs)) {
      assertFalse(entries.iterator().hasNext(), "nothing is made in another user's folder");
    }
  }

  /**
   * A cache folder of root's that the victim cannot write to: refused for its owner before
   * anything is tried in it (root may keep it so, but only a folder of the victim's own holds
   * the victim's copy), as the error tells when the base is refused as well.
   */
  @Test
  void aCacheFolderOfRootsIsRefusedForItsOwner() throws Exception {
    Path cache = LocalUsers.folder(
        LocalUsers.folder(home.resolve("cache"), VICTIM, 0700).resolve("melvarin"), ROOT, 0755);
    Path theirs = LocalUsers.folder(temp.resolve("their-tmp"), ATTACKER, 01777);
    JavaVm.Result result = victimStarts(theirs, cache);
    assertEquals(3, result.exit, result::toString);
    assertTrue(result.out.contains(
                   "no cache folder (" + cache.toRealPath() + " belongs to another user (uid 0))"),
        result::toString);
  }

  @Test
  void aCacheFolderUnderAnotherUsersFolderSwappedInALoopLoadsNoLibraryOfTheirs() throws Exception {
    // The name the copy has in a cache: from a start with a cache of the victim's own.
    Path ownCache = LocalUsers.folder(home.resolve("cache"), VICTIM, 0700).resolve("melvarin");
    assertLoadedTheJarsCopy(victimStarts(shared, ownCache));
    List<Path> copies = new ArrayList<>();
    try (DirectoryStream<Path> entries = Files.newDirectoryStream(ownCache)) {
      entries.forEach(copies::add);
    }
    assertEquals(1, copies.size(), copies::toString);
    String copyName = copies.get(0).getFileName().toString();

    // The attacker's folder: a cache folder for the victim, and a decoy holding the attacker's
    // library under the copy's name, swapped with it in a loop.
    Path theirs = LocalUsers.folder(temp.resolve("att"), ATTACKER, 0755);
    Path cache = LocalUsers.folder(theirs.resolve("cache"), ATTACKER, 0777);
    Path decoy = LocalUsers.folder(theirs.resolve("decoy"), ATTACKER, 0777);
    Path decoyCopy = LocalUsers.folder(decoy.resolve("melvarin"), ATTACKER, 0755).resolve(copyName);
    Files.copy(JavaVm.built("melvarin.intruder"), decoyCopy);
    LocalUsers.own(decoyCopy, ATTACKER, 0755);
    Path marker = home.resolve("intruded");
    try (LocalUsers.Attack attack = LocalUsers.Attack.start(
             scratch, ATTACKER, "exchange", cache.toString(), decoy.toString())) {
      for (int start = 0; start < 10; start++) {
        JavaVm.Result result = victimStarts(shared, cache.resolve("melvarin"));
        assertFalse(Files.exists(marker), "the attacker's library ran: " + result);
        assertLoadedTheJarsCopy(result);
      }
    }
  }

  /**
   * A first start on a full disk: the victim's cache and temporary base on a tmpfs of 64 KiB,
   * filled (in a mount namespace of the victim's VM), the victim started from the shared folder,
   * where the attacker has put a library under the name java.library.path looks for, with an
   * empty entry (the current folder) in LD_LIBRARY_PATH. The copy cannot be placed, and no
   * search of the system's stands in for it.
   */
  @Test
  void aFullDiskDoesNotMakeTheVictimLoadALibraryPlantedInTheFolderItStartsFrom() throws Exception {
    Path planted = shared.resolve("libLibMelvarin.so");
    Files.copy(JavaVm.built("melvarin.intruder"), planted);
    LocalUsers.own(planted, ATTACKER, 0755);
    Path small = LocalUsers.folder(temp.resolve("small"), ROOT, 0755);
    Path marker = home.resolve("intruded");
    List<String> fullDisk =
        Arrays.asList("unshare", "--mount", "--propagation", "private", "sh", "-c",
            "mount -t tmpfs -o size=64k,mode=1777 tmpfs \"$1\" && { dd if=/dev/zero of=\"$1/fill\" "
                + "bs=4k 2>/dev/null; cd \"$2\"; } && shift 2 && exec \"$@\"",
            "sh", small.toString(), shared.toString());
    JavaVm.Result result =
        JavaVm
            .main(Arrays.asList("-Dmelvarin.tmpdir=" + small,
                      "-Dmelvarin.cachedir=" + small.resolve("cache"), "-Duser.home=" + home),
                classPath, "melvarin.LoaderProbe")
            .as(VICTIM)
            .through(fullDisk)
            .env("LD_LIBRARY_PATH", ":/nowhere")
            .env("MELVARIN_INTRUDER_MARKER", marker.toString())
            .timeout(30)
            .run();
    assertFalse(Files.exists(marker), () -> "the attacker's library ran: " + result);
    assertEquals(3, result.exit, result::toString);
    assertTrue(result.out.contains("No space left on device"), result::toString);
  }

  @Test
  void theOutputFileIsWrittenOnlyThroughWhatTheToolCreated() throws Exception {
    // The victim is root; their private key sits in a folder of their own.
    Path keys = LocalUsers.folder(temp.resolve("keys"), ROOT, 0700);
    Path key = LocalUsers.file(keys.resolve("id_ed25519"), ROOT, 0600, "PRIVATE KEY");
    // The output's folder is one that others may write to, as /tmp: they may make names there,
    // and the sticky bit keeps them from removing or renaming the victim's.
    Path out = LocalUsers.folder(temp.resolve("out"), ROOT, 01777);
    Path file = out.resolve("now-playing.txt");
    // A mode that the umask takes bits off, so that every write has to set it again.
    Files.write(file, "old".getBytes(StandardCharsets.UTF_8));
    Files.setPosixFilePermissions(file, PosixFilePermissions.fromString("rw-rw-rw-"));
    Reading playing = Reading.playing(Track.of("Band", "Song", "Best"));
    try (LocalUsers.Attack attack = LocalUsers.Attack.start(scratch, ATTACKER, "plant",
             out.toString(), "." + file.getFileName() + ".", key.toString())) {
      for (int run = 0; run < 100; run++) {
        InProcess.run(new String[] {"--output", file.toString()},
            new PrintStream(new ByteArrayOutputStream(), true, StandardCharsets.UTF_8),
            new PrintStream(new ByteArrayOutputStream(), true, StandardCharsets.UTF_8),
            () -> playing);
        assertEquals("PRIVATE KEY", Files.readString(key), "the key was overwritten");
        assertEquals("rw-------", PosixFilePermissions.toString(Files.getPosixFilePermissions(key)),
            "the key's mode was changed");
      }
    }
  }

  @ParameterizedTest(name = "FILE''s folder of mode {0}")
  @ValueSource(strings = {"777", "1777"})
  void theOutputFileIsNotLeftForAnotherUserToReplaceWithALink(String octal) throws Exception {
    int mode = Integer.parseInt(octal, 8);
    // The victim is root; OBS, reading FILE as the victim, would show what FILE leads to.
    Path keys = LocalUsers.folder(temp.resolve("keys"), ROOT, 0700);
    Path key = LocalUsers.file(keys.resolve("id_ed25519"), ROOT, 0600, "PRIVATE KEY");
    Path out = LocalUsers.folder(temp.resolve("out"), ROOT, mode);
    Path file = out.resolve("now-playing.txt");
    // Whenever FILE appears, the attacker puts a link to the key in its place.
    try (LocalUsers.Attack attack = LocalUsers.Attack.start(scratch, ATTACKER, "plant",
             out.toString(), file.getFileName().toString(), key.toString())) {
      for (int run = 0; run < 20; run++) {
        String[] tool = runTool("--output", file.toString());
        if (mode == 0777) {
          // Refused before anything is written: there is no FILE to replace.
          assertEquals("73", tool[0], tool[1]);
          assertTrue(tool[1].contains("may be changed by other users (mode 777)"), tool[1]);
          assertFalse(Files.exists(file, LinkOption.NOFOLLOW_LINKS), "FILE was written");
        } else {
          // The sticky bit keeps the attacker from renaming over the victim's FILE: a link
          // there would fail the next run's write.
          assertEquals("0", tool[0], tool[1]);
          assertFalse(Files.isSymbolicLink(file), "FILE was replaced by a link");
          assertEquals("Band - Song", Files.readString(file));
        }
      }
    }
  }

  /** The tool run in this VM as root, the victim here; returns its exit status and stderr. */
  private static String[] runTool(String... args) {
    ByteArrayOutputStream err = new ByteArrayOutputStream();
    int exit = InProcess.run(args,
        new PrintStream(new ByteArrayOutputStream(), true, StandardCharsets.UTF_8),
        new PrintStream(err, true, StandardCharsets.UTF_8),
        () -> Reading.playing(Track.of("Band", "Song", "Best")));
    return new String[] {Integer.toString(exit), err.toString(StandardCharsets.UTF_8)};
  }

  @Test
  void anotherUserCannotReadWhatPlaysFromTheOverlay() throws Exception {
    Path err = temp.resolve("serve.err");
    Process tool = JavaVm
                       .tool(Arrays.asList("-Dmelvarin.tmpdir=" + shared), "--serve", "0",
                           "--token-file", temp.resolve("overlay-token").toString())
                       .start(err);
    try {
      String line = new java.io
                        .BufferedReader(new java.io.InputStreamReader(
                            tool.getInputStream(), StandardCharsets.UTF_8))
                        .readLine();
      java.util.regex.Matcher serving =
          java.util.regex.Pattern.compile("serving http://127\\.0\\.0\\.1:(\\d+)/.*")
              .matcher(line == null ? "" : line);
      assertTrue(serving.matches(), () -> "the tool printed " + line);
      String port = serving.group(1);
      // The other user knows the port (any process can list the listening sockets), not the
      // address the tool printed.
      for (String target : new String[] {"/now-playing.json", "/events", "/", "/?token="}) {
        assertEquals("HTTP/1.1 403 Forbidden", LocalUsers.attackOnce(ATTACKER, "get", port, target),
            "another user asked for " + target);
      }
    } finally {
      tool.destroy();
      tool.waitFor(10, java.util.concurrent.TimeUnit.SECONDS);
    }
  }

  /** A --css file that someone prepared, and what the tool must say of it. */
  interface CssPlanting {
    /** Makes the file; returns its path. */
    Path plant(Path temp, Path key) throws Exception;
  }

  static Stream<Arguments> cssPlantings() {
    return Stream.of(
        Arguments.of("a link to the victim's key, in a folder that others can write",
            (CssPlanting) (temp, key)
                -> {
              Path open = LocalUsers.folder(temp.resolve("open"), ROOT, 0777);
              return LocalUsers.own(
                  Files.createSymbolicLink(open.resolve("style.css"), key), ATTACKER, -1);
            },
            "may be changed by other users"),
        Arguments.of("the victim's own file, in a folder that others can write",
            (CssPlanting) (temp, key)
                -> {
              Path open = LocalUsers.folder(temp.resolve("open"), ROOT, 0777);
              return LocalUsers.file(open.resolve("style.css"), ROOT, 0644, ".card {}");
            },
            "may be changed by other users"),
        Arguments.of("the victim's own file, in a folder that its group can write",
            (CssPlanting) (temp, key)
                -> {
              Path shared = LocalUsers.folder(temp.resolve("group"), ROOT, 0770);
              return LocalUsers.file(shared.resolve("style.css"), ROOT, 0644, ".card {}");
            },
            "may be changed by other users (mode 770)"),
        Arguments.of("the victim's own file, in another user's folder that only they can write",
            (CssPlanting) (temp, key)
                -> {
              Path theirs = LocalUsers.folder(temp.resolve("theirs"), ATTACKER, 0755);
              return LocalUsers.file(theirs.resolve("style.css"), ROOT, 0644, ".card {}");
            },
            "belongs to another user (uid " + ATTACKER + ")"),
        Arguments.of("a link to /dev/zero",
            (CssPlanting) (temp, key)
                -> {
              Path mine = LocalUsers.folder(temp.resolve("mine"), ROOT, 0700);
              return Files.createSymbolicLink(mine.resolve("style.css"), Path.of("/dev/zero"));
            },
            "is not a regular file (a symbolic link)"),
        Arguments.of("a FIFO",
            (CssPlanting) (temp, key)
                -> {
              Path mine = LocalUsers.folder(temp.resolve("mine"), ROOT, 0700);
              LocalUsers.run("mkfifo", mine.resolve("style.css").toString());
              return mine.resolve("style.css");
            },
            "is not a regular file (a FIFO, a device or a socket)"),
        Arguments.of("a file of another user's",
            (CssPlanting) (temp, key)
                -> {
              Path mine = LocalUsers.folder(temp.resolve("mine"), ROOT, 0755);
              return LocalUsers.file(mine.resolve("style.css"), ATTACKER, 0644, ".card {}");
            },
            "belongs to another user (uid " + ATTACKER + ")"),
        Arguments.of("a file one byte over the limit", (CssPlanting) (temp, key) -> {
          Path mine = LocalUsers.folder(temp.resolve("mine"), ROOT, 0700);
          Path big = mine.resolve("style.css");
          Files.write(big, new byte[(1 << 20) + 1]);
          return big;
        }, "is larger than 1048576 bytes"));
  }

  @ParameterizedTest(name = "{0}")
  @MethodSource("cssPlantings")
  void aCssFileIsReadOnlyWhenItIsTheUsersOwnRegularFile(
      String name, CssPlanting planting, String message) throws Exception {
    Path keys = LocalUsers.folder(temp.resolve("keys"), ROOT, 0700);
    Path key = LocalUsers.file(keys.resolve("id_ed25519"), ROOT, 0600, "PRIVATE KEY");
    Path css = planting.plant(temp, key);
    JavaVm.Result result =
        JavaVm
            .tool(Arrays.asList("-Xmx128m", "-Dmelvarin.tmpdir=" + shared), "--serve", "0", "--css",
                css.toString(), "--token-file", temp.resolve("overlay-token").toString())
            .timeout(30)
            .run();
    assertEquals(66, result.exit, result::toString);
    assertTrue(result.err.contains(message), result::toString);
  }

  /** A state of the output's folders that another user brought about; returns the harm check. */
  interface OutputPlanting {
    Harm plant(Path temp, Path notes, Path file) throws Exception;
  }

  static Stream<Arguments> outputPlantings() {
    return Stream.of(
        Arguments.of("the victim's folder under a folder that others can write, swapped for a "
                + "link to the victim's notes",
            (OutputPlanting) (temp, notes, file) -> {
              Path mine = file.getParent();
              Files.move(mine, mine.resolveSibling("moved"));
              LocalUsers.own(Files.createSymbolicLink(mine, notes), ATTACKER, -1);
              return () -> assertEquals("my notes", Files.readString(notes.resolve("now.txt")));
            }),
        Arguments.of("the victim's folder under a folder that others can write",
            (OutputPlanting) (temp, notes, file) -> () -> {
              try (DirectoryStream<Path> entries = Files.newDirectoryStream(file.getParent())) {
                assertFalse(entries.iterator().hasNext(), "written where others can swap it");
              }
            }),
        Arguments.of("a link to the victim's key at FILE", (OutputPlanting) (temp, notes, file) -> {
          Path mine = LocalUsers.own(file.getParent(), ROOT, 0700);
          Path key = LocalUsers.file(notes.resolve("key"), ROOT, 0600, "PRIVATE KEY");
          Path link = Files.createSymbolicLink(mine.resolve("now.txt"), key);
          return () -> {
            assertEquals("PRIVATE KEY", Files.readString(key));
            assertTrue(Files.isSymbolicLink(link), "the link was replaced");
          };
        }), Arguments.of("a FIFO at FILE", (OutputPlanting) (temp, notes, file) -> {
          LocalUsers.own(file.getParent(), ROOT, 0700);
          LocalUsers.run("mkfifo", "-m", "0644", file.toString());
          return ()
                     -> assertTrue(Files
                                       .readAttributes(file,
                                           java.nio.file.attribute.BasicFileAttributes.class,
                                           LinkOption.NOFOLLOW_LINKS)
                                       .isOther(),
                         "the FIFO was replaced");
        }), Arguments.of("a copy of /dev/null at FILE", (OutputPlanting) (temp, notes, file) -> {
          LocalUsers.own(file.getParent(), ROOT, 0700);
          LocalUsers.run("mknod", "-m", "0666", file.toString(), "c", "1", "3");
          return () -> {
            assertTrue(Files
                           .readAttributes(file, java.nio.file.attribute.BasicFileAttributes.class,
                               LinkOption.NOFOLLOW_LINKS)
                           .isOther(),
                "the device was replaced");
            assertEquals(
                "rw-rw-rw-", PosixFilePermissions.toString(Files.getPosixFilePermissions(file)));
          };
        }));
  }

  @ParameterizedTest(name = "{0}")
  @MethodSource("outputPlantings")
  void theOutputIsRefusedWhereItWouldReplaceSomethingElse(String name, OutputPlanting planting)
      throws Exception {
    Path notes = LocalUsers.folder(temp.resolve("notes"), ROOT, 0700);
    LocalUsers.file(notes.resolve("now.txt"), ROOT, 0600, "my notes");
    Path open = LocalUsers.folder(temp.resolve("pub"), ROOT, 0777);
    Path file = LocalUsers.folder(open.resolve("mine"), ROOT, 0700).resolve("now.txt");
    if (name.contains("at FILE")) {
      // FILE's folder in a folder of the victim's own.
      Path own = LocalUsers.folder(temp.resolve("own"), ROOT, 0755);
      file = LocalUsers.folder(own.resolve("mine"), ROOT, 0700).resolve("now.txt");
    }
    Harm harm = planting.plant(temp, notes, file);
    String[] run = runTool("--output", file.toString());
    // A folder that others may change on the way is refused as such; a FILE that is not a
    // regular file, as what cannot be written.
    assertEquals(name.contains("at FILE") ? "74" : "73", run[0], run[1]);
    harm.assertNone();
  }

  /**
   * The text of each regular file under {@code folder}, looked at again while the attacker's
   * renames (which may come late) move things under the walk.
   */
  private static List<String> filesUnder(Path folder) throws Exception {
    for (int attempt = 1;; attempt++) {
      List<String> found = new ArrayList<>();
      try (Stream<Path> walk = Files.walk(folder, 3)) {
        for (Path path : (Iterable<Path>) walk::iterator) {
          if (Files.isRegularFile(path, LinkOption.NOFOLLOW_LINKS)) {
            found.add(Files.readString(path));
          }
        }
        return found;
      } catch (IOException | java.io.UncheckedIOException e) {
        if (attempt == 20) {
          throw e;
        }
        Thread.sleep(50);
      }
    }
  }

  @ParameterizedTest(name = "FILE''s folder of mode {0}")
  @ValueSource(strings = {"777", "1777"})
  void aFolderRenamedOverTheToolsPrivateFolderLosesNothing(String octal) throws Exception {
    int mode = Integer.parseInt(octal, 8);
    // FILE in a folder that others may write to, with a mode that makes the tool write through a
    // private folder. Without the sticky bit the folder is refused; with it, written.
    Path out = LocalUsers.folder(temp.resolve("out"), ROOT, mode);
    Path file = LocalUsers.file(out.resolve("now.txt"), ROOT, 0666, "old");
    Path source = out.resolve("private");
    List<String> kept = new ArrayList<>();
    try (LocalUsers.Attack attack = LocalUsers.Attack.start(
             ATTACKER, "rename-over", out.toString(), ".now.txt.", source.toString())) {
      for (int run = 0; run < 200; run++) {
        if (!Files.exists(source, LinkOption.NOFOLLOW_LINKS)) {
          // A private folder of the victim's, holding a file under the name the tool uses.
          LocalUsers.folder(source, ROOT, 0700);
          String text = "victim's file " + run;
          LocalUsers.file(source.resolve("new"), ROOT, 0600, text);
          kept.add(text);
        }
        String[] tool = runTool("--output", file.toString());
        assertEquals(mode == 0777 ? "73" : "0", tool[0], tool[1]);
        List<String> found = filesUnder(out);
        assertTrue(found.containsAll(kept), "after run " + run + ": " + found + ", not " + kept);
      }
    }
  }
}
