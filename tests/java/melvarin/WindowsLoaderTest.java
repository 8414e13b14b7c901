package melvarin;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertNotEquals;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static org.junit.jupiter.api.Assumptions.assumeFalse;

import java.io.ByteArrayInputStream;
import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.FileSystems;
import java.nio.file.Files;
import java.nio.file.LinkOption;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.nio.file.attribute.AclEntry;
import java.nio.file.attribute.AclEntryFlag;
import java.nio.file.attribute.AclEntryPermission;
import java.nio.file.attribute.AclEntryType;
import java.nio.file.attribute.AclFileAttributeView;
import java.nio.file.attribute.DosFileAttributeView;
import java.nio.file.attribute.FileTime;
import java.nio.file.attribute.UserPrincipal;
import java.util.ArrayList;
import java.util.EnumSet;
import java.util.HashMap;
import java.util.List;
import java.util.Map;
import java.util.Set;
import java.util.concurrent.TimeUnit;
import java.util.stream.Collectors;
import java.util.stream.Stream;
import org.junit.jupiter.api.AfterEach;
import org.junit.jupiter.api.BeforeEach;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.condition.EnabledOnOs;
import org.junit.jupiter.api.condition.OS;
import org.junit.jupiter.api.io.TempDir;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.EnumSource;

/**
 * The loader's Windows paths on a real Windows file system (NTFS, or Wine's): the cache under
 * %LOCALAPPDATA%, its access lists and the copy's read-only attribute. As in LibraryLoaderTest, a
 * fake of the VM's loading calls records what would be loaded.
 */
@EnabledOnOs(value = OS.WINDOWS, disabledReason = "access lists and %LOCALAPPDATA%: Windows only")
class WindowsLoaderTest {
  private static final String RESOURCE = "melvarin/native/windows-x86_64/LibMelvarin.dll";
  private static final byte[] LIBRARY =
      "not really a library, but bytes to extract".getBytes(StandardCharsets.US_ASCII);
  /** The permissions that let a principal change a folder's contents or its access list. */
  private static final Set<AclEntryPermission> CHANGES = EnumSet.of(AclEntryPermission.WRITE_DATA,
      AclEntryPermission.APPEND_DATA, AclEntryPermission.DELETE_CHILD, AclEntryPermission.DELETE,
      AclEntryPermission.WRITE_ACL, AclEntryPermission.WRITE_OWNER);

  @TempDir Path temp;

  /** The VMs of a case have ended; under Wine their handles may outlive them a moment. */
  @AfterEach
  void emptyTheFolderOnceLetGo() throws Exception {
    JavaVm.deleteContentsWritten(temp);
  }

  /** What the loader logs in this VM, kept here rather than printed (a warning fails the run). */
  private final List<java.util.logging.LogRecord> records =
      new java.util.concurrent.CopyOnWriteArrayList<>();
  private final java.util.logging.Logger logger = java.util.logging.Logger.getLogger("melvarin");
  private final java.util.logging.Handler handler = new java.util.logging.Handler() {
    @Override
    public void publish(java.util.logging.LogRecord record) {
      records.add(record);
    }

    @Override
    public void flush() {}

    @Override
    public void close() {}
  };

  @BeforeEach
  void keepTheLog() {
    logger.addHandler(handler);
    logger.setUseParentHandlers(false);
  }

  @AfterEach
  void printTheLogAgain() {
    logger.removeHandler(handler);
    logger.setUseParentHandlers(true);
  }
  private Path base;
  private Path cache;
  private final Map<String, String> properties = new HashMap<>();
  private final Map<String, String> environment = new HashMap<>();
  private final List<String> loaded = new ArrayList<>();

  @BeforeEach
  void setUp() {
    base = temp.resolve("extract");
    cache = temp.resolve("Local").resolve("melvarin");
    properties.put("os.name", System.getProperty("os.name"));
    properties.put("os.arch", "amd64");
    properties.put("java.io.tmpdir", temp.resolve("unused-tmpdir").toString());
    properties.put("java.library.path", Platform.nowhere());
    properties.put("user.home", temp.resolve("unused-home").toString());
    properties.put(NativeLibrary.TMPDIR_PROPERTY, base.toString());
    environment.put("LOCALAPPDATA", temp.resolve("Local").toString());
  }

  private LibraryLoader loader(byte[] library) {
    return new LibraryLoader(properties::get, environment::get,
        name -> name.equals(RESOURCE) ? new ByteArrayInputStream(library) : null, loaded::add);
  }

  private static Path loadedFile(String origin) {
    return Paths.get(origin.substring(origin.indexOf(": ") + 2));
  }

  private static boolean readOnly(Path file) throws IOException {
    return Files
        .readAttributes(
            file, java.nio.file.attribute.DosFileAttributes.class, LinkOption.NOFOLLOW_LINKS)
        .isReadOnly();
  }

  private static void setReadOnly(Path file, boolean readOnly) throws IOException {
    Files.getFileAttributeView(file, DosFileAttributeView.class, LinkOption.NOFOLLOW_LINKS)
        .setReadOnly(readOnly);
  }

  private static UserPrincipal everyone() throws IOException {
    return FileSystems.getDefault().getUserPrincipalLookupService().lookupPrincipalByName(
        "Everyone");
  }

  /** The ALLOW entries of {@code folder}'s access list that let someone change it. */
  private static List<AclEntry> changers(Path folder) throws IOException {
    return Files.getFileAttributeView(folder, AclFileAttributeView.class, LinkOption.NOFOLLOW_LINKS)
        .getAcl()
        .stream()
        .filter(e -> e.type() == AclEntryType.ALLOW)
        .filter(e -> e.permissions().stream().anyMatch(CHANGES::contains))
        .collect(Collectors.toList());
  }

  /** Whether Everyone may change {@code folder}, by its access list. */
  private static boolean everyoneMayChange(Path folder) throws IOException {
    UserPrincipal everyone = everyone();
    return changers(folder).stream().anyMatch(e -> e.principal().equals(everyone));
  }

  private List<Path> entries(Path folder) throws IOException {
    try (Stream<Path> entries = Files.list(folder)) {
      return entries.collect(Collectors.toList());
    }
  }

  @Test
  void theDefaultCacheIsTheMelvarinFolderOfLocalAppData() throws Exception {
    assertEquals(temp.resolve("Local").resolve("melvarin"), loader(LIBRARY).cacheFolder());
    for (String value : new String[] {null, "", "AppData\\Local"}) {
      environment.put("LOCALAPPDATA", value);
      AttemptFailed failed = assertThrows(AttemptFailed.class, () -> loader(LIBRARY).cacheFolder());
      assertTrue(failed.getMessage().startsWith("%LOCALAPPDATA% is not"), failed::getMessage);
    }
  }

  @Test
  void theCopyGoesIntoTheCacheOnceReadOnlyAndLaterStartsLoadItWithoutExtracting() throws Exception {
    Files.createDirectories(cache.getParent());
    Path file = loadedFile(loader(LIBRARY).load());
    assertEquals(cache, file.getParent());
    assertTrue(
        file.getFileName().toString().matches("LibMelvarin-42-[0-9a-f]{8}\\.dll"), file::toString);
    assertArrayEquals(LIBRARY, Files.readAllBytes(file));
    assertTrue(readOnly(file), "the copy is read-only");
    UserPrincipal me = Files.getOwner(Files.createFile(temp.resolve("mine")));
    assertEquals(me, Files.getOwner(cache), "the cache folder is this user's");
    List<AclEntry> changers = changers(cache);
    assertFalse(everyoneMayChange(cache), () -> "no one else may change the cache: " + changers);

    // An old copy, as a later start finds it: loaded as it is, not written again.
    FileTime old = FileTime.fromMillis(System.currentTimeMillis() - TimeUnit.HOURS.toMillis(1));
    Files.setLastModifiedTime(file, old);
    loaded.clear();
    assertEquals(file, loadedFile(loader(LIBRARY).load()));
    assertEquals(List.of(file.toString()), loaded);
    assertEquals(old, Files.getLastModifiedTime(file), "the second start extracts nothing");
    assertEquals(List.of(file), entries(cache), "nothing else is left in the cache");

    Path other = loadedFile(loader("another version".getBytes(StandardCharsets.US_ASCII)).load());
    assertNotEquals(file, other);
    assertEquals(2, entries(cache).size());
  }

  @Test
  void aCopyInTheCacheThatDiffersFromTheJarIsReplacedBeforeLoading() throws Exception {
    Files.createDirectories(cache.getParent());
    Path file = loadedFile(loader(LIBRARY).load());
    byte[] changed = LIBRARY.clone();
    changed[7] ^= 1;
    setReadOnly(file, false);
    Files.write(file, changed);
    setReadOnly(file, true);
    loaded.clear();
    String origin = loader(LIBRARY).load();
    assertEquals(file, loadedFile(origin), origin);
    assertArrayEquals(LIBRARY, Files.readAllBytes(file));
    assertEquals(List.of(file.toString()), loaded);
  }

  @Test
  void aCacheWhereNoCopyCanBePutIsGivenUpForAPrivateFolderUnderTheBase() throws Exception {
    Files.createDirectories(cache.getParent());
    Path file = loadedFile(loader(LIBRARY).load());
    setReadOnly(file, false);
    Files.delete(file);
    Files.createDirectory(file);
    loaded.clear();
    Path elsewhere = loadedFile(loader(LIBRARY).load());
    assertEquals(base, elsewhere.getParent().getParent(), elsewhere::toString);
    assertTrue(elsewhere.getParent().getFileName().toString().startsWith("melvarin-"));
    assertArrayEquals(LIBRARY, Files.readAllBytes(elsewhere));
    assertEquals(List.of(elsewhere.toString()), loaded);
    assertTrue(Files.isDirectory(file), "what stood in the cache is left alone");
  }

  /** What lets another principal change a cache folder that is otherwise this user's. */
  enum Opening {
    EVERYONE_MAY_WRITE(AclEntryPermission.WRITE_DATA),
    EVERYONE_MAY_ADD_FOLDERS(AclEntryPermission.APPEND_DATA);

    final AclEntryPermission permission;

    Opening(AclEntryPermission permission) {
      this.permission = permission;
    }
  }

  @ParameterizedTest
  @EnumSource(Opening.class)
  void aCacheFolderWhoseAccessListLetsAnotherPrincipalChangeItIsRefused(Opening opening)
      throws Exception {
    Files.createDirectories(cache);
    openToEveryone(cache, opening.permission);
    List<AclEntry> opened = changers(cache);
    assertTrue(everyoneMayChange(cache), () -> "the file system kept the entry: " + opened);

    Path file = loadedFile(loader(LIBRARY).load());
    assertEquals(base, file.getParent().getParent(), "loaded from a per-start folder: " + file);
    assertEquals(List.of(), entries(cache), "nothing is made in the refused folder");
    List<AclEntry> own = changers(file.getParent());
    assertFalse(
        everyoneMayChange(file.getParent()), () -> "the per-start folder is private: " + own);
  }

  /**
   * A profile folder named 李雷 on an English Windows: this VM cannot load from the cache or the
   * temporary folder under it, so the copy goes under %ProgramData%.
   */
  private Path profileOutsideTheCodePage() throws IOException {
    properties.put("sun.jnu.encoding", "Cp1252");
    Path profile = Files.createDirectory(temp.resolve("\u674e\u96f7"));
    environment.put("LOCALAPPDATA", profile.resolve("AppData").resolve("Local").toString());
    properties.put(NativeLibrary.TMPDIR_PROPERTY,
        profile.resolve("AppData").resolve("Local").resolve("Temp").toString());
    Path programData = Files.createDirectory(temp.resolve("ProgramData"));
    environment.put("ProgramData", programData.toString());
    return programData;
  }

  @Test
  void whereNoCacheCanBeUsedEveryStartLoadsFromOneFolderOfThisUsersAndLeavesNoOtherBehind()
      throws Exception {
    Path programData = profileOutsideTheCodePage();
    List<Path> files = new ArrayList<>();
    for (int start = 0; start < 3; start++) {
      files.add(loadedFile(loader(LIBRARY).load()));
    }
    Path file = files.get(0);
    assertEquals(List.of(file, file, file), files, "each start loads the same copy");
    Path folder = file.getParent();
    assertEquals(List.of(folder), entries(programData), "one folder, whatever the starts");
    assertTrue(folder.getFileName().toString().startsWith("melvarin-user-"), folder::toString);
    assertArrayEquals(LIBRARY, Files.readAllBytes(file));
    UserPrincipal me = Files.getOwner(Files.createFile(temp.resolve("mine")));
    assertEquals(me, Files.getOwner(folder), "the folder is this user's");
    List<AclEntry> changers = changers(folder);
    assertFalse(everyoneMayChange(folder), () -> "no one else may change it: " + changers);
    assertEquals(List.of(), entries(temp.resolve("\u674e\u96f7")), "nothing under the profile");
  }

  /** Gives Everyone {@code permission} on {@code folder}: an entry first in its access list. */
  private static void openToEveryone(Path folder, AclEntryPermission permission)
      throws IOException {
    AclFileAttributeView view =
        Files.getFileAttributeView(folder, AclFileAttributeView.class, LinkOption.NOFOLLOW_LINKS);
    List<AclEntry> acl = new ArrayList<>(view.getAcl());
    acl.add(0,
        AclEntry.newBuilder()
            .setType(AclEntryType.ALLOW)
            .setPrincipal(everyone())
            .setPermissions(permission)
            .build());
    view.setAcl(acl);
  }

  /**
   * A folder under this user's name that others may change (squatted or opened): each start that
   * passes it over says so at WARNING, and removes the per-start folders that earlier such starts
   * left (an hour old, this user's, holding this user's files alone), but not a younger one, one
   * holding a folder, or a link.
   */
  @Test
  void aSquattedOwnFolderIsToldAtWarningAndEarlierStartsFoldersAreRemoved() throws Exception {
    Path programData = profileOutsideTheCodePage();
    Path own = loadedFile(loader(LIBRARY).load()).getParent();
    openToEveryone(own, AclEntryPermission.WRITE_DATA);
    {
      Path earlier = loadedFile(loader(LIBRARY).load()).getParent();
      assertTrue(records.stream().anyMatch(r
                     -> r.getLevel() == java.util.logging.Level.WARNING
                         && r.getMessage().contains("not this user's own folder")),
          () -> "told at WARNING: " + records);
      Path young = loadedFile(loader(LIBRARY).load()).getParent();
      Path holding = loadedFile(loader(LIBRARY).load()).getParent();
      Files.createDirectory(holding.resolve("inner"));
      java.nio.file.attribute.FileTime anHourAgo =
          java.nio.file.attribute.FileTime.fromMillis(System.currentTimeMillis() - 3600_000);
      Files.setLastModifiedTime(earlier, anHourAgo);
      Files.setLastModifiedTime(holding, anHourAgo);
      Path latest = loadedFile(loader(LIBRARY).load()).getParent();
      assertFalse(Files.exists(earlier, LinkOption.NOFOLLOW_LINKS), "the earlier start's folder");
      assertTrue(Files.isDirectory(young), "a folder younger than ten minutes is left");
      assertTrue(Files.isDirectory(holding.resolve("inner")), "a folder holding a folder is left");
      assertTrue(Files.isDirectory(own), "this user's squatted folder is left");
      assertTrue(Files.isDirectory(latest));
      assertEquals(programData, latest.getParent());
    }
  }

  @Test
  void aFolderUnderThisUsersNameThatOthersMayChangeIsPassedOverForAFolderOfThisStarts()
      throws Exception {
    Path programData = profileOutsideTheCodePage();
    Path own = loadedFile(loader(LIBRARY).load()).getParent();
    openToEveryone(own, AclEntryPermission.WRITE_DATA);
    List<Path> before = entries(own);

    Path file = loadedFile(loader(LIBRARY).load());
    assertEquals(programData, file.getParent().getParent(), file::toString);
    assertNotEquals(own, file.getParent(), "the opened folder is not used");
    assertTrue(file.getParent().getFileName().toString().startsWith("melvarin-"), file::toString);
    assertFalse(everyoneMayChange(file.getParent()), "the start's own folder is private");
    assertEquals(before, entries(own), "nothing is made in the opened folder");
  }

  /**
   * The folder the loader makes has one entry, for this user, that what is made in it inherits:
   * the copy names this user alone too, and no other account that a new file would otherwise
   * get from the process's defaults (SYSTEM, Administrators). Wine keeps no inherited entries.
   */
  @Test
  void whatIsMadeInTheMadeFolderInheritsItsOneEntry() throws Exception {
    assumeFalse(
        Platform.UNDER_WINE, "Wine keeps no inherited entries: only a real Windows shows them");
    Files.createDirectories(cache.getParent());
    Path file = loadedFile(loader(LIBRARY).load());
    assertEquals(cache, file.getParent());
    UserPrincipal me = Files.getOwner(Files.createFile(temp.resolve("mine")));
    List<AclEntry> folder =
        Files.getFileAttributeView(cache, AclFileAttributeView.class, LinkOption.NOFOLLOW_LINKS)
            .getAcl();
    assertEquals(1, folder.size(), folder::toString);
    assertEquals(me, folder.get(0).principal(), folder::toString);
    assertEquals(EnumSet.of(AclEntryFlag.FILE_INHERIT, AclEntryFlag.DIRECTORY_INHERIT),
        folder.get(0).flags(), folder::toString);
    List<AclEntry> copy =
        Files.getFileAttributeView(file, AclFileAttributeView.class, LinkOption.NOFOLLOW_LINKS)
            .getAcl();
    assertFalse(copy.isEmpty(), "the copy has an access list");
    for (AclEntry entry : copy) {
      assertEquals(me, entry.principal(), copy::toString);
    }
  }

  @Test
  void aFileWhereTheCacheFolderShouldBeIsRefused() throws Exception {
    Files.createDirectories(cache.getParent());
    Files.write(cache, LIBRARY);
    Path file = loadedFile(loader(LIBRARY).load());
    assertEquals(base, file.getParent().getParent(), file::toString);
    assertArrayEquals(LIBRARY, Files.readAllBytes(cache), "the file is left alone");
  }
}
