package melvarin;

import java.io.ByteArrayOutputStream;
import java.io.FileInputStream;
import java.io.IOException;
import java.io.InputStream;
import java.nio.ByteBuffer;
import java.nio.channels.SeekableByteChannel;
import java.nio.file.FileAlreadyExistsException;
import java.nio.file.FileSystems;
import java.nio.file.Files;
import java.nio.file.LinkOption;
import java.nio.file.NoSuchFileException;
import java.nio.file.OpenOption;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.nio.file.StandardCopyOption;
import java.nio.file.StandardOpenOption;
import java.nio.file.attribute.AclEntry;
import java.nio.file.attribute.AclEntryFlag;
import java.nio.file.attribute.AclEntryPermission;
import java.nio.file.attribute.AclEntryType;
import java.nio.file.attribute.AclFileAttributeView;
import java.nio.file.attribute.BasicFileAttributes;
import java.nio.file.attribute.DosFileAttributeView;
import java.nio.file.attribute.FileAttribute;
import java.nio.file.attribute.PosixFilePermissions;
import java.nio.file.attribute.UserPrincipal;
import java.security.SecureRandom;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.Collections;
import java.util.EnumSet;
import java.util.HashSet;
import java.util.List;
import java.util.Locale;
import java.util.Map;
import java.util.Set;
import java.util.function.Function;
import java.util.zip.CRC32;

/**
 * The attempts of {@link NativeLibrary}, with what they need handed in (system properties, the
 * environment, the jar's resources, the VM's loading calls), so that each one can be tried on
 * its own.
 *
 * <p>The file system is shared with strangers: this loader creates, opens, follows and loads
 * only what it made itself, in folders that no one but this user (and the administrator) can
 * change, and it deletes nothing but the temporary files and per-start folders it has just made.
 */
final class LibraryLoader {
  /** The VM's two ways of loading a library. */
  interface Linker {
    void load(String absolutePath);

    void loadLibrary(String name);
  }

  /** Opens a resource of the jar by its name; null when there is none. */
  interface Resources {
    InputStream open(String name) throws IOException;
  }

  static final String LIBRARY_NAME = "LibMelvarin";
  /** Each per-start folder under the temporary base is named so, with a random suffix. */
  static final String DIRECTORY_PREFIX = "melvarin-";
  /**
   * How many copies of one content a cache holds for class loaders of one VM that load the
   * library at the same time (the VM loads a file into one class loader only).
   */
  static final int MAX_CLASS_LOADERS = 8;

  private static final int S_IFMT = 0170000;
  private static final int S_IFDIR = 0040000;
  private static final int S_IFREG = 0100000;
  private static final int S_ISVTX = 01000;
  private static final int WRITABLE_BY_OTHERS = 0022;

  /** Random names, made only when a copy is written: a warm start needs none. */
  private static final class Names {
    static final SecureRandom random = new SecureRandom();

    static String next() {
      return Long.toHexString(random.nextLong());
    }
  }

  private final Function<String, String> properties;
  private final Function<String, String> environment;
  private final Resources resources;
  private final Linker linker;

  LibraryLoader(Function<String, String> properties, Function<String, String> environment,
      Resources resources, Linker linker) {
    this.properties = properties;
    this.environment = environment;
    this.resources = resources;
    this.linker = linker;
  }

  /** An attempt that did not load the library, and why. */
  static class AttemptFailed extends Exception {
    private static final long serialVersionUID = 1L;

    AttemptFailed(String reason) {
      super(reason);
    }

    AttemptFailed(String reason, Throwable cause) {
      super(reason, cause);
    }
  }

  /**
   * Loads the file that {@link NativeLibrary#PATH_PROPERTY} names, when it is set, and nothing
   * else; otherwise tries the bundled copy and the system's search in order until one loads.
   *
   * @return where it was loaded from
   * @throws UnsatisfiedLinkError naming each attempt and its failure, when all failed
   */
  String load() {
    String named = properties.apply(NativeLibrary.PATH_PROPERTY);
    if (named != null && !named.isEmpty()) {
      try {
        return "system property " + NativeLibrary.PATH_PROPERTY + ": " + loadFromProperty(named);
      } catch (AttemptFailed failed) {
        UnsatisfiedLinkError error =
            new UnsatisfiedLinkError(heading() + ": system property " + NativeLibrary.PATH_PROPERTY
                + ": " + failed.getMessage() + " (no other attempt is made while it is set)");
        if (failed.getCause() != null) {
          error.initCause(failed.getCause());
        }
        throw error;
      }
    }
    List<String> failures = new ArrayList<>();
    List<Throwable> causes = new ArrayList<>();
    failures.add("1. system property " + NativeLibrary.PATH_PROPERTY + ": not set");
    String[] names = {"copy bundled in the jar (" + bundledResourceName() + ")",
        "System.loadLibrary(\"" + LIBRARY_NAME + "\")"};
    for (int attempt = 0; attempt < names.length; attempt++) {
      try {
        String where = attempt == 0 ? loadBundledCopy() : loadFromLibraryPath();
        return names[attempt] + ": " + where;
      } catch (AttemptFailed failed) {
        failures.add((attempt + 2) + ". " + names[attempt] + ": " + failed.getMessage());
        if (failed.getCause() != null) {
          causes.add(failed.getCause());
        }
      }
    }
    StringBuilder message = new StringBuilder(heading()).append("; attempts, in order:");
    for (String failure : failures) message.append("\n  ").append(failure);
    UnsatisfiedLinkError error = new UnsatisfiedLinkError(message.toString());
    for (Throwable cause : causes) error.addSuppressed(cause);
    throw error;
  }

  private String heading() {
    return "cannot load the native library " + LIBRARY_NAME + " (os.name="
        + properties.apply("os.name") + ", os.arch=" + properties.apply("os.arch") + ")";
  }

  /** The absolute file named by the system property: a regular file, not a folder. */
  String loadFromProperty(String value) throws AttemptFailed {
    Path file;
    try {
      file = Paths.get(value);
    } catch (RuntimeException e) {
      throw new AttemptFailed("not a path: " + value);
    }
    if (!file.isAbsolute()) {
      throw new AttemptFailed("not an absolute path: " + value);
    }
    if (!Files.exists(file)) {
      throw new AttemptFailed("no such file: " + value);
    }
    if (!Files.isRegularFile(file)) {
      throw new AttemptFailed("not a regular file: " + value);
    }
    link(file);
    return value;
  }

  /**
   * The jar's copy for this system: from this user's cache, where an earlier start left it, or
   * put there now; only when no cache folder can be used, from a new private folder under the
   * temporary base.
   */
  String loadBundledCopy() throws AttemptFailed {
    if (Boolean.parseBoolean(properties.apply(NativeLibrary.SKIP_BUNDLED_PROPERTY))) {
      throw new AttemptFailed("skipped (" + NativeLibrary.SKIP_BUNDLED_PROPERTY + " is true)");
    }
    String resource = bundledResourceName();
    byte[] bytes = readResource(resource);
    FileSystemRules rules = FileSystemRules.forThisSystem();
    String refused;
    try {
      return loadFrom(privateFolder(cacheFolder(), rules), resource, bytes, rules).toString();
    } catch (AttemptFailed | IOException e) {
      if (e instanceof LoadFailed) {
        throw(LoadFailed) e;
      }
      refused = "no cache folder (" + reason(e) + ")";
    }
    Path base = temporaryBase();
    Path file;
    try {
      Path folder = rules.makePerStartFolder(privateFolder(base, rules, true));
      // Only this start's own folder, which no one else can change, and only at exit.
      folder.toFile().deleteOnExit();
      file = loadFrom(folder, resource, bytes, rules);
    } catch (LoadFailed e) {
      throw e;
    } catch (AttemptFailed | IOException e) {
      throw new AttemptFailed(
          refused + "; no folder under " + base + " either (" + reason(e) + ")", e);
    }
    file.toFile().deleteOnExit();
    return file.toString();
  }

  /** A copy that was in place, checked, and that the VM refused to load. */
  static final class LoadFailed extends AttemptFailed {
    private static final long serialVersionUID = 1L;

    LoadFailed(String reason, Throwable cause) {
      super(reason, cause);
    }
  }

  private static String reason(Exception e) {
    return e instanceof AttemptFailed ? e.getMessage() : e.toString();
  }

  /** The system's own search, through {@code java.library.path}. */
  String loadFromLibraryPath() throws AttemptFailed {
    try {
      linker.loadLibrary(LIBRARY_NAME);
    } catch (UnsatisfiedLinkError e) {
      throw new AttemptFailed(
          e.getMessage() + " (java.library.path=" + properties.apply("java.library.path") + ")", e);
    }
    return "found in java.library.path";
  }

  private void link(Path file) throws AttemptFailed {
    try {
      linker.load(file.toAbsolutePath().toString());
    } catch (UnsatisfiedLinkError e) {
      throw new AttemptFailed(e.getMessage(), e);
    }
  }

  /**
   * The jar's name for this system's library, e.g. {@code
   * melvarin/native/linux-x86_64/libLibMelvarin.so}: under the package's own folder, so that a
   * fat jar never merges it with another library's.
   */
  String bundledResourceName() {
    String os = osFolder(properties.apply("os.name"));
    return "melvarin/native/" + os + "-" + archFolder(properties.apply("os.arch")) + "/"
        + libraryFileName(os);
  }

  static String osFolder(String osName) {
    String name = osName == null ? "" : osName.toLowerCase(Locale.ROOT);
    if (name.startsWith("windows")) {
      return "windows";
    }
    if (name.startsWith("linux")) {
      return "linux";
    }
    if (name.startsWith("mac") || name.startsWith("darwin")) {
      return "macos";
    }
    return name.replaceAll("[^a-z0-9]", "");
  }

  static String archFolder(String osArch) {
    String arch = osArch == null ? "" : osArch.toLowerCase(Locale.ROOT);
    if (arch.equals("amd64") || arch.equals("x86_64") || arch.equals("x64")) {
      return "x86_64";
    }
    if (arch.equals("arm64")) {
      return "aarch64";
    }
    return arch.replaceAll("[^a-z0-9_]", "");
  }

  static String libraryFileName(String osFolder) {
    switch (osFolder) {
      case "windows":
        return LIBRARY_NAME + ".dll";
      case "macos":
        return "lib" + LIBRARY_NAME + ".dylib";
      default:
        return "lib" + LIBRARY_NAME + ".so";
    }
  }

  /**
   * The copy's name in a cache: the library's name with its length and CRC-32, so that each
   * content has a name of its own, and the {@code index}-th class loader of one VM a copy of
   * its own. The name only keeps versions apart; every copy is compared with the jar's bytes
   * before it is loaded.
   */
  static String copyName(String resource, byte[] bytes, int index) {
    String fileName = resource.substring(resource.lastIndexOf('/') + 1);
    int dot = fileName.lastIndexOf('.');
    CRC32 crc = new CRC32();
    crc.update(bytes, 0, bytes.length);
    String hex = Long.toHexString(crc.getValue() | 0x100000000L).substring(1);
    String key = bytes.length + "-" + hex + (index == 0 ? "" : "-" + (index + 1));
    return fileName.substring(0, dot) + "-" + key + fileName.substring(dot);
  }

  /**
   * The cache folder: {@link NativeLibrary#CACHE_DIR_PROPERTY} when set; otherwise {@code
   * %LOCALAPPDATA%\melvarin} on Windows and {@code $XDG_CACHE_HOME/melvarin} or {@code
   * ~/.cache/melvarin} elsewhere.
   */
  Path cacheFolder() throws AttemptFailed {
    String set = properties.apply(NativeLibrary.CACHE_DIR_PROPERTY);
    if (set != null && !set.isEmpty()) {
      return absolute(set, NativeLibrary.CACHE_DIR_PROPERTY);
    }
    if (osFolder(properties.apply("os.name")).equals("windows")) {
      return absolute(environment.apply("LOCALAPPDATA"), "%LOCALAPPDATA%").resolve("melvarin");
    }
    String xdg = environment.apply("XDG_CACHE_HOME");
    if (xdg != null && Paths.get(xdg).isAbsolute()) {
      return Paths.get(xdg, "melvarin");
    }
    return absolute(properties.apply("user.home"), "user.home")
        .resolve(".cache")
        .resolve("melvarin");
  }

  private static Path absolute(String value, String what) throws AttemptFailed {
    if (value == null || value.isEmpty()) {
      throw new AttemptFailed(what + " is not set");
    }
    Path path;
    try {
      path = Paths.get(value);
    } catch (RuntimeException e) {
      throw new AttemptFailed(what + " is not a path: " + value);
    }
    if (!path.isAbsolute()) {
      throw new AttemptFailed(what + " is not an absolute path: " + value);
    }
    return path;
  }

  /** {@link NativeLibrary#TMPDIR_PROPERTY}, or {@code java.io.tmpdir}. */
  Path temporaryBase() throws AttemptFailed {
    String base = properties.apply(NativeLibrary.TMPDIR_PROPERTY);
    if (base != null && !base.isEmpty()) {
      return absolute(base, NativeLibrary.TMPDIR_PROPERTY);
    }
    return absolute(properties.apply("java.io.tmpdir"), "java.io.tmpdir");
  }

  private static Path privateFolder(Path wanted, FileSystemRules rules)
      throws IOException, AttemptFailed {
    return privateFolder(wanted, rules, false);
  }

  /**
   * Makes {@code wanted} and the folders above it that are missing, each for this user only, and
   * checks the whole chain: every folder above it is this user's or the administrator's and
   * writable by no one else (or sticky, as /tmp is, so that no one else can rename what is ours
   * in it); {@code wanted} itself is this user's, is no link, and (unless {@code sharedBase})
   * writable by no one else.
   *
   * @return the folder's real path, through which it is used from then on
   */
  private static Path privateFolder(Path wanted, FileSystemRules rules, boolean sharedBase)
      throws IOException, AttemptFailed {
    Path existing = wanted;
    List<Path> missing = new ArrayList<>();
    while (!Files.exists(existing, LinkOption.NOFOLLOW_LINKS)) {
      missing.add(0, existing.getFileName());
      existing = existing.getParent();
      if (existing == null) {
        throw new AttemptFailed("no folder of " + wanted + " exists");
      }
    }
    if (missing.isEmpty() && Files.isSymbolicLink(wanted)) {
      throw new AttemptFailed(wanted + " is a link");
    }
    Path real = existing.toRealPath();
    rules.checkChain(real);
    if (missing.isEmpty()) {
      rules.checkOwnFolder(real, sharedBase);
      return real;
    }
    Path folder = real;
    for (Path name : missing) {
      folder = folder.resolve(name.toString());
      try {
        rules.makeFolder(folder);
      } catch (FileAlreadyExistsException e) {
        // Made at this moment by another start, or by someone else: checked below either way.
      }
      rules.checkOwnFolder(folder, false);
    }
    return folder;
  }

  /**
   * Loads the copy in {@code folder} that no other class loader of this VM holds, putting it there
   * first if it is missing or differs from the jar's.
   *
   * @throws IOException if the copy cannot be put there
   * @throws LoadFailed if the VM does not load it
   */
  private Path loadFrom(Path folder, String resource, byte[] bytes, FileSystemRules rules)
      throws IOException, LoadFailed {
    for (int index = 0;; index++) {
      Path file = folder.resolve(copyName(resource, bytes, index));
      if (!isIntactCopy(file, bytes, rules)) {
        try {
          placeCopy(file, bytes, rules);
        } catch (IOException e) {
          throw new IOException("cannot put a copy in " + folder + ": " + e, e);
        }
      }
      try {
        linker.load(file.toString());
        return file;
      } catch (UnsatisfiedLinkError e) {
        String message = String.valueOf(e.getMessage());
        if (!message.contains("already loaded in another classloader")
            || index + 1 == MAX_CLASS_LOADERS) {
          throw new LoadFailed(message, e);
        }
      }
    }
  }

  /** Whether {@code file} is a regular file of this user's holding exactly the jar's bytes. */
  private static boolean isIntactCopy(Path file, byte[] bytes, FileSystemRules rules)
      throws IOException {
    if (!rules.isOwnRegularFile(file, bytes.length)) {
      return false;
    }
    return sameBytes(file, bytes);
  }

  /**
   * Whether the file holds exactly {@code bytes}. Opened by its name: it has just been seen to be
   * a regular file of this user's in a folder that only this user can change.
   */
  private static boolean sameBytes(Path file, byte[] bytes) throws IOException {
    byte[] read = new byte[bytes.length + 1];
    int total = 0;
    try (InputStream in = new FileInputStream(file.toFile())) {
      for (int n; total < read.length && (n = in.read(read, total, read.length - total)) > 0;) {
        total += n;
      }
    }
    return total == bytes.length && Arrays.equals(Arrays.copyOf(read, total), bytes);
  }

  /**
   * Writes the copy under a new temporary name through the channel that created it (read-only
   * for this user from its creation), compares it with the jar's bytes and moves it into place
   * in one step.
   */
  private static void placeCopy(Path file, byte[] bytes, FileSystemRules rules) throws IOException {
    Path temporary = file.resolveSibling("." + file.getFileName() + "." + Names.next() + ".tmp");
    Set<OpenOption> options = new HashSet<>(Arrays.<OpenOption>asList(
        StandardOpenOption.CREATE_NEW, StandardOpenOption.WRITE, LinkOption.NOFOLLOW_LINKS));
    boolean placed = false;
    try {
      try (SeekableByteChannel out =
               Files.newByteChannel(temporary, options, rules.readOnlyFileAttributes())) {
        ByteBuffer buffer = ByteBuffer.wrap(bytes);
        while (buffer.hasRemaining()) out.write(buffer);
      }
      rules.makeReadOnly(temporary);
      if (!rules.isOwnRegularFile(temporary, bytes.length) || !sameBytes(temporary, bytes)) {
        throw new IOException("the copy " + temporary + " differs from the jar's");
      }
      try {
        Files.move(temporary, file, StandardCopyOption.ATOMIC_MOVE);
      } catch (IOException e) {
        // On Windows a copy that another VM has loaded cannot be replaced; it will do if it is
        // intact.
        if (!isIntactCopy(file, bytes, rules)) {
          throw e;
        }
        return;
      }
      placed = true;
    } finally {
      if (!placed) {
        // This start's own temporary file, in a folder that only this user can change.
        rules.deleteOwnFile(temporary);
      }
    }
  }

  private byte[] readResource(String resource) throws AttemptFailed {
    try (InputStream in = resources.open(resource)) {
      if (in == null) {
        throw new AttemptFailed("not in the jar");
      }
      ByteArrayOutputStream out = new ByteArrayOutputStream(64 * 1024);
      byte[] buffer = new byte[64 * 1024];
      for (int n; (n = in.read(buffer)) > 0;) out.write(buffer, 0, n);
      return out.toByteArray();
    } catch (IOException e) {
      throw new AttemptFailed("cannot read it: " + e, e);
    }
  }

  /**
   * Who owns what and who may write it: from the owner and mode of each file where the system
   * has them (Linux, macOS), from the owner and the access list on Windows.
   */
  abstract static class FileSystemRules {
    static FileSystemRules forThisSystem() throws AttemptFailed {
      Set<String> views = FileSystems.getDefault().supportedFileAttributeViews();
      if (views.contains("unix")) {
        return new UnixRules();
      }
      if (views.contains("acl")) {
        return new AclRules();
      }
      throw new AttemptFailed("this file system tells neither owners and modes nor access lists");
    }

    /** Every folder from the root down to {@code real} may be changed only by us or root. */
    abstract void checkChain(Path real) throws IOException, AttemptFailed;

    /** {@code folder} is ours, no link, and (unless a shared base) changed by no one else. */
    abstract void checkOwnFolder(Path folder, boolean sharedBase) throws IOException, AttemptFailed;

    abstract void makeFolder(Path folder) throws IOException;

    /** A new folder with a random name under {@code base}, which only this user may enter. */
    Path makePerStartFolder(Path base) throws IOException, AttemptFailed {
      for (;;) {
        Path folder = base.resolve(DIRECTORY_PREFIX + Names.next());
        try {
          makeFolder(folder);
        } catch (FileAlreadyExistsException e) {
          continue;
        }
        checkOwnFolder(folder, false);
        return folder;
      }
    }

    abstract boolean isOwnRegularFile(Path file, long size) throws IOException;

    abstract FileAttribute<?>[] readOnlyFileAttributes();

    abstract void makeReadOnly(Path file) throws IOException;

    void deleteOwnFile(Path file) {
      try {
        Files.deleteIfExists(file);
      } catch (IOException e) {
        // Left behind under a name no copy ever has.
      }
    }
  }

  /** Owners and modes, as Linux and macOS give them (the JDK's "unix" view). */
  static final class UnixRules extends FileSystemRules {
    private final int me;

    UnixRules() throws AttemptFailed {
      try {
        // The kernel makes a process's own folder in /proc its effective user's.
        me = (Integer) Files.getAttribute(Paths.get("/proc/self"), "unix:uid");
      } catch (IOException | RuntimeException e) {
        throw new AttemptFailed("cannot tell which user this process runs as: " + e, e);
      }
    }

    private static Map<String, Object> attributes(Path path) throws IOException {
      return Files.readAttributes(path, "unix:uid,mode,size", LinkOption.NOFOLLOW_LINKS);
    }

    @Override
    void checkChain(Path real) throws IOException, AttemptFailed {
      for (Path folder = real; folder != null; folder = folder.getParent()) {
        Map<String, Object> attributes = attributes(folder);
        int uid = (Integer) attributes.get("uid");
        int mode = (Integer) attributes.get("mode");
        if ((mode & S_IFMT) != S_IFDIR) {
          throw new AttemptFailed(folder + " is not a folder");
        }
        if (uid != me && uid != 0) {
          throw new AttemptFailed(folder + " belongs to another user (uid " + uid + ")");
        }
        if ((mode & WRITABLE_BY_OTHERS) != 0 && (mode & S_ISVTX) == 0) {
          throw new AttemptFailed(folder + " may be changed by other users (mode "
              + Integer.toOctalString(mode & 07777) + ")");
        }
      }
    }

    @Override
    void checkOwnFolder(Path folder, boolean sharedBase) throws IOException, AttemptFailed {
      Map<String, Object> attributes = attributes(folder);
      int uid = (Integer) attributes.get("uid");
      int mode = (Integer) attributes.get("mode");
      if ((mode & S_IFMT) != S_IFDIR) {
        throw new AttemptFailed(folder + " is not a folder");
      }
      if (sharedBase) {
        // A base such as /tmp: root's with the sticky bit, or this user's alone.
        if (uid == me ? (mode & WRITABLE_BY_OTHERS) != 0 : uid != 0 || (mode & S_ISVTX) == 0) {
          throw new AttemptFailed(folder + " is neither this user's own nor root's with the "
              + "sticky bit (uid " + uid + ", mode " + Integer.toOctalString(mode & 07777) + ")");
        }
        return;
      }
      if (uid != me) {
        throw new AttemptFailed(folder + " belongs to another user (uid " + uid + ")");
      }
      if ((mode & WRITABLE_BY_OTHERS) != 0) {
        throw new AttemptFailed(folder + " may be changed by other users (mode "
            + Integer.toOctalString(mode & 07777) + ")");
      }
    }

    @Override
    void makeFolder(Path folder) throws IOException {
      Files.createDirectory(folder,
          PosixFilePermissions.asFileAttribute(PosixFilePermissions.fromString("rwx------")));
    }

    @Override
    boolean isOwnRegularFile(Path file, long size) throws IOException {
      Map<String, Object> attributes;
      try {
        attributes = attributes(file);
      } catch (NoSuchFileException e) {
        return false;
      }
      int mode = (Integer) attributes.get("mode");
      return (mode & S_IFMT) == S_IFREG && (Integer) attributes.get("uid") == me
          && (mode & WRITABLE_BY_OTHERS) == 0 && (Long) attributes.get("size") == size;
    }

    @Override
    FileAttribute<?>[] readOnlyFileAttributes() {
      // The mode applies to later opens: the channel that creates the file may still write it.
      return new FileAttribute<?>[] {
          PosixFilePermissions.asFileAttribute(PosixFilePermissions.fromString("r-x------"))};
    }

    @Override
    void makeReadOnly(Path file) {
      // Read-only from its creation.
    }
  }

  /** Owners and access lists, as Windows gives them. */
  static final class AclRules extends FileSystemRules {
    private static final Set<AclEntryPermission> CHANGES = EnumSet.of(AclEntryPermission.WRITE_DATA,
        AclEntryPermission.APPEND_DATA, AclEntryPermission.DELETE_CHILD, AclEntryPermission.DELETE,
        AclEntryPermission.WRITE_ACL, AclEntryPermission.WRITE_OWNER);
    private final UserPrincipal me;

    AclRules() throws AttemptFailed {
      try {
        me = FileSystems.getDefault().getUserPrincipalLookupService().lookupPrincipalByName(
            System.getProperty("user.name"));
      } catch (IOException | RuntimeException e) {
        throw new AttemptFailed("cannot tell which user this process runs as: " + e, e);
      }
    }

    private static boolean isTrusted(UserPrincipal principal) {
      String name = principal.getName();
      return name.equals("NT AUTHORITY\\SYSTEM") || name.equals("BUILTIN\\Administrators");
    }

    @Override
    void checkChain(Path real) {
      // The folders above a user's profile folder are the system's; %LOCALAPPDATA% is the
      // user's own. The folder itself is checked by checkOwnFolder.
    }

    @Override
    void checkOwnFolder(Path folder, boolean sharedBase) throws IOException, AttemptFailed {
      BasicFileAttributes attributes =
          Files.readAttributes(folder, BasicFileAttributes.class, LinkOption.NOFOLLOW_LINKS);
      if (!attributes.isDirectory() || attributes.isSymbolicLink() || attributes.isOther()) {
        throw new AttemptFailed(folder + " is not a folder (or is a link)");
      }
      if (sharedBase) {
        // A shared temporary folder: each per-start folder in it is checked on its own.
        return;
      }
      AclFileAttributeView view =
          Files.getFileAttributeView(folder, AclFileAttributeView.class, LinkOption.NOFOLLOW_LINKS);
      UserPrincipal owner = view.getOwner();
      if (!owner.equals(me) && !isTrusted(owner)) {
        throw new AttemptFailed(folder + " belongs to " + owner.getName());
      }
      for (AclEntry entry : view.getAcl()) {
        if (entry.type() == AclEntryType.ALLOW && !entry.principal().equals(me)
            && !isTrusted(entry.principal())
            && !Collections.disjoint(entry.permissions(), CHANGES)) {
          throw new AttemptFailed(folder + " may be changed by " + entry.principal().getName());
        }
      }
    }

    @Override
    void makeFolder(Path folder) throws IOException {
      AclEntry ownerOnly = AclEntry.newBuilder()
                               .setType(AclEntryType.ALLOW)
                               .setPrincipal(me)
                               .setPermissions(EnumSet.allOf(AclEntryPermission.class))
                               .setFlags(AclEntryFlag.FILE_INHERIT, AclEntryFlag.DIRECTORY_INHERIT)
                               .build();
      Files.createDirectory(folder, new FileAttribute<List<AclEntry>>() {
        @Override
        public String name() {
          return "acl:acl";
        }

        @Override
        public List<AclEntry> value() {
          return Collections.singletonList(ownerOnly);
        }
      });
    }

    @Override
    boolean isOwnRegularFile(Path file, long size) throws IOException {
      BasicFileAttributes attributes;
      try {
        attributes =
            Files.readAttributes(file, BasicFileAttributes.class, LinkOption.NOFOLLOW_LINKS);
      } catch (NoSuchFileException e) {
        return false;
      }
      return attributes.isRegularFile() && !attributes.isSymbolicLink() && !attributes.isOther()
          && attributes.size() == size;
    }

    @Override
    FileAttribute<?>[] readOnlyFileAttributes() {
      return new FileAttribute<?>[ 0 ];
    }

    @Override
    void makeReadOnly(Path file) throws IOException {
      DosFileAttributeView dos =
          Files.getFileAttributeView(file, DosFileAttributeView.class, LinkOption.NOFOLLOW_LINKS);
      if (dos != null) {
        dos.setReadOnly(true);
      }
    }

    @Override
    void deleteOwnFile(Path file) {
      try {
        DosFileAttributeView dos =
            Files.getFileAttributeView(file, DosFileAttributeView.class, LinkOption.NOFOLLOW_LINKS);
        if (dos != null
            && !Files.readAttributes(file, BasicFileAttributes.class, LinkOption.NOFOLLOW_LINKS)
                    .isSymbolicLink()) {
          dos.setReadOnly(false);
        }
      } catch (IOException e) {
        // Deleted below if it can be.
      }
      super.deleteOwnFile(file);
    }
  }
}
