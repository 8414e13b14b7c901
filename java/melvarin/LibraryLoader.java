package melvarin;

import java.io.ByteArrayOutputStream;
import java.io.File;
import java.io.FileInputStream;
import java.io.IOException;
import java.io.InputStream;
import java.nio.ByteBuffer;
import java.nio.channels.SeekableByteChannel;
import java.nio.file.FileAlreadyExistsException;
import java.nio.file.FileSystems;
import java.nio.file.Files;
import java.nio.file.LinkOption;
import java.nio.file.OpenOption;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.nio.file.StandardCopyOption;
import java.nio.file.StandardOpenOption;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.HashSet;
import java.util.List;
import java.util.Locale;
import java.util.Set;
import java.util.function.Function;
import java.util.regex.Pattern;
import java.util.zip.CRC32;

/**
 * The attempts of {@link NativeLibrary}, with what they need handed in (system properties, the
 * environment, the jar's resources, the VM's loading call), so that each one can be tried on its
 * own. Each attempt, and why it failed, is logged at {@code FINE} to the logger {@value
 * Trace#NAME}.
 *
 * <p>The file system is shared with strangers: this loader creates, opens, follows and loads
 * only what it made itself, in folders that no one but this user (and the administrator) can
 * change, and it deletes nothing but the temporary files and per-start folders it has just made.
 * The rules for each system, where its folders are ({@link FolderPolicy}) and who may change
 * them ({@link FileSystemRules}), are in {@link UnixRules} and {@link WindowsRules}.
 */
final class LibraryLoader {
  /** The VM's loading call. */
  interface Linker {
    void load(String absolutePath);
  }

  /** Opens a resource of the jar by its name; null when there is none. */
  interface Resources {
    InputStream open(String name) throws IOException;
  }

  static final String LIBRARY_NAME = "LibMelvarin";
  /**
   * How many copies of one content a cache holds for class loaders of one VM that load the
   * library at the same time (the VM loads a file into one class loader only).
   */
  static final int MAX_CLASS_LOADERS = 8;

  private final Function<String, String> properties;
  private final Resources resources;
  private final Linker linker;
  private final FolderPolicy policy;

  LibraryLoader(Function<String, String> properties, Function<String, String> environment,
      Resources resources, Linker linker) {
    this.properties = properties;
    this.resources = resources;
    this.linker = linker;
    this.policy = policyFor(properties, environment);
  }

  /** Where the system that {@code os.name} names wants the folders. */
  private static FolderPolicy policyFor(
      Function<String, String> properties, Function<String, String> environment) {
    return osFolder(properties.apply("os.name")).equals("windows")
        ? new WindowsRules.Policy(properties, environment)
        : new UnixRules.Policy(properties, environment);
  }

  /** Who may change a folder or a file, as this file system tells it. */
  private static FileSystemRules rulesForThisFileSystem() throws AttemptFailed {
    Set<String> views = FileSystems.getDefault().supportedFileAttributeViews();
    if (views.contains("unix")) {
      return new UnixRules();
    }
    if (views.contains("acl")) {
      return new WindowsRules();
    }
    throw new AttemptFailed("this file system tells neither owners and modes nor access lists");
  }

  /** The jar holds no copy for this system, or the packager skips it: the next attempt follows. */
  static final class NotBundled extends AttemptFailed {
    private static final long serialVersionUID = 1L;

    NotBundled(String reason) {
      super(reason);
    }
  }

  /**
   * Loads the file that {@link LoaderProperties#PATH} names, when it is set, and nothing
   * else. Otherwise the copy bundled in the jar for this system; only when the jar holds none
   * (or {@link LoaderProperties#SKIP_BUNDLED} is true), a search of the absolute entries of
   * {@code java.library.path}. A bundled copy that cannot be placed or loaded ends the search:
   * it is never replaced by whatever else the system's search would find.
   *
   * @return where it was loaded from
   * @throws UnsatisfiedLinkError naming each attempt and its failure, once each
   */
  String load() {
    String named = properties.apply(LoaderProperties.PATH);
    if (named != null && !named.isEmpty()) {
      try {
        String loaded = "system property " + LoaderProperties.PATH + ": " + loadFromProperty(named);
        Trace.fine("loaded from " + loaded);
        return loaded;
      } catch (AttemptFailed failed) {
        Trace.fine(
            "system property " + LoaderProperties.PATH + " (" + named + "): " + failed.getMessage(),
            failed.getCause());
        throw new UnsatisfiedLinkError(heading() + ": system property " + LoaderProperties.PATH
            + ": " + failed.getMessage() + " (no other attempt is made while it is set)");
      }
    }
    List<String> failures = new ArrayList<>();
    failures.add("1. system property " + LoaderProperties.PATH + ": not set");
    Trace.fine(failures.get(0));
    String bundled = "copy bundled in the jar (" + bundledResourceName() + ")";
    try {
      String loaded = bundled + ": " + loadBundledCopy();
      Trace.fine("loaded from " + loaded);
      return loaded;
    } catch (NotBundled skipped) {
      failures.add("2. " + bundled + ": " + skipped.getMessage());
      Trace.fine(failures.get(1));
    } catch (AttemptFailed failed) {
      failures.add("2. " + bundled + ": " + failed.getMessage());
      Trace.fine(failures.get(1), failed.getCause());
      failures.add("3. java.library.path: not searched, since the jar's copy for this system "
          + "failed (" + LoaderProperties.SKIP_BUNDLED
          + "=true skips the copy for a library installed there)");
      throw failure(failures);
    }
    try {
      String loaded = "java.library.path: " + loadFromLibraryPath();
      Trace.fine("loaded from " + loaded);
      return loaded;
    } catch (AttemptFailed failed) {
      failures.add("3. java.library.path: " + failed.getMessage());
      Trace.fine(failures.get(2), failed.getCause());
    }
    throw failure(failures);
  }

  private UnsatisfiedLinkError failure(List<String> failures) {
    StringBuilder message = new StringBuilder(heading()).append("; attempts, in order:");
    for (String failure : failures) message.append("\n  ").append(failure);
    return new UnsatisfiedLinkError(message.toString());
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
   *
   * @throws NotBundled when skipped or not in the jar
   * @throws AttemptFailed when the copy can be neither placed nor loaded
   */
  String loadBundledCopy() throws AttemptFailed {
    if (Boolean.parseBoolean(properties.apply(LoaderProperties.SKIP_BUNDLED))) {
      throw new NotBundled("skipped (" + LoaderProperties.SKIP_BUNDLED + " is true)");
    }
    String resource = bundledResourceName();
    byte[] bytes = readResource(resource);
    FileSystemRules rules = rulesForThisFileSystem();
    String refused;
    try {
      Path cache = cacheFolder();
      Trace.fine("the bundled copy: trying the cache folder " + cache);
      return loadFrom(privateFolder(policy.loadable(cache), rules), resource, bytes, rules)
          .toString();
    } catch (AttemptFailed | IOException e) {
      if (e instanceof LoadFailed) {
        throw(LoadFailed) e;
      }
      refused = "no cache folder (" + reason(e) + ")";
      Trace.fine("the bundled copy: " + refused, e instanceof AttemptFailed ? e.getCause() : e);
    }
    Path base = policy.baseFor(temporaryBase());
    Path file;
    try {
      Path checked = privateFolder(policy.loadable(base), rules, true);
      if (policy.keepsOwnFolderUnderTheBase()) {
        try {
          return loadFrom(ownFolderUnder(checked, rules), resource, bytes, rules).toString();
        } catch (LoadFailed e) {
          throw e;
        } catch (AttemptFailed | IOException e) {
          // Another account may have put a folder under this user's name (or opened it): each
          // start then leaves a folder of its own, which the user should hear of.
          Trace.warning("the bundled copy: not this user's own folder under " + base + " ("
                  + reason(e) + "); a folder of this start's is used instead",
              e);
          removeEarlierStartFolders(checked, rules);
        }
      }
      Trace.fine("the bundled copy: trying a per-start folder under " + base);
      Path folder = rules.makePerStartFolder(checked);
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

  /** An exception's message, with its class only where the message alone says too little. */
  private static String reason(Exception e) {
    boolean plain = e instanceof AttemptFailed || e.getClass() == IOException.class;
    return plain && e.getMessage() != null ? e.getMessage() : e.toString();
  }

  /**
   * The system's search, made here: the library's file name in each absolute entry of the
   * runtime's own library folder ({@code sun.boot.library.path}, where a jlink image keeps the
   * libraries of its jmods) and then of {@code java.library.path}, in order, as {@code
   * System.loadLibrary} searches them. Empty and relative entries (which the VM would take from
   * the current folder, as it makes {@code .} of an empty entry in {@code LD_LIBRARY_PATH}) are
   * never searched.
   */
  String loadFromLibraryPath() throws AttemptFailed {
    String path = properties.apply("java.library.path");
    String fileName = libraryFileName(osFolder(properties.apply("os.name")));
    List<String> refused = new ArrayList<>();
    // The runtime's own folder: only its absolute entries, and not named in the error.
    String runtime = search(properties.apply("sun.boot.library.path"), fileName, new ArrayList<>(),
        new ArrayList<>(), refused);
    if (runtime != null) {
      return runtime;
    }
    List<String> searched = new ArrayList<>();
    List<String> skipped = new ArrayList<>();
    String found = search(path, fileName, searched, skipped, refused);
    if (found != null) {
      return found;
    }
    StringBuilder reason = new StringBuilder();
    if (!refused.isEmpty()) {
      reason.append("does not load: ").append(String.join("; ", refused));
    } else {
      reason.append("no ").append(fileName).append(" in ").append(searched.isEmpty()
              ? "it (" + (path == null || path.isEmpty() ? "empty" : "no absolute entry") + ")"
              : String.join(", ", searched));
    }
    if (!skipped.isEmpty()) {
      reason.append(" (entries that are not absolute are not searched: ")
          .append(String.join(", ", skipped))
          .append(")");
    }
    throw new AttemptFailed(reason.toString());
  }

  /**
   * Loads {@code fileName} from the first absolute entry of {@code path} that holds it and loads,
   * noting each entry searched, each one skipped and each copy that did not load.
   */
  private String search(String path, String fileName, List<String> searched, List<String> skipped,
      List<String> refused) {
    for (String entry : (path == null ? "" : path).split(Pattern.quote(File.pathSeparator), -1)) {
      Path folder;
      try {
        folder = entry.isEmpty() ? null : Paths.get(entry);
      } catch (RuntimeException e) {
        folder = null;
      }
      if (folder == null || !folder.isAbsolute()) {
        if (path != null && !path.isEmpty()) {
          skipped.add("\"" + entry + "\"");
        }
        continue;
      }
      searched.add(entry);
      Path file = folder.resolve(fileName);
      if (!Files.isRegularFile(file)) {
        continue;
      }
      try {
        link(file);
        return file.toString();
      } catch (AttemptFailed failed) {
        refused.add(file + ": " + failed.getMessage());
      }
    }
    return null;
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
   * The cache folder: {@link LoaderProperties#CACHE_DIR} when set; otherwise the system's
   * default ({@link FolderPolicy#defaultCacheFolder}).
   */
  Path cacheFolder() throws AttemptFailed {
    String set = properties.apply(LoaderProperties.CACHE_DIR);
    if (set != null && !set.isEmpty()) {
      return FolderPolicy.absolute(set, LoaderProperties.CACHE_DIR);
    }
    return policy.defaultCacheFolder();
  }

  /** {@link LoaderProperties#TMPDIR}, or {@code java.io.tmpdir}. */
  Path temporaryBase() throws AttemptFailed {
    String base = properties.apply(LoaderProperties.TMPDIR);
    if (base != null && !base.isEmpty()) {
      return FolderPolicy.absolute(base, LoaderProperties.TMPDIR);
    }
    return FolderPolicy.absolute(properties.apply("java.io.tmpdir"), "java.io.tmpdir");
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

  /** A per-start folder's name: the prefix, then what {@link FileSystemRules.Names} gives. */
  private static final Pattern START_FOLDER =
      Pattern.compile(Pattern.quote(FileSystemRules.DIRECTORY_PREFIX) + "[0-9a-f]+-[0-9]+");
  /** How old a per-start folder must be before a later start removes it. */
  static final long START_FOLDER_AGE_MILLIS = 10 * 60 * 1000;

  /**
   * Removes the per-start folders that earlier starts left under {@code base} (on Windows a
   * loaded copy cannot be deleted at exit): only folders of a per-start name, older than ten
   * minutes, that are this user's and no one else may change, never a link; in them only regular
   * files of this user's, never a link; a folder that holds anything else, or whose copy a running
   * VM still holds, is left.
   */
  private static void removeEarlierStartFolders(Path base, FileSystemRules rules) {
    List<Path> entries = new ArrayList<>();
    try (java.nio.file.DirectoryStream<Path> stream = Files.newDirectoryStream(base)) {
      for (Path entry : stream) {
        if (START_FOLDER.matcher(entry.getFileName().toString()).matches()) {
          entries.add(entry);
        }
      }
    } catch (IOException | RuntimeException e) {
      return;
    }
    long now = System.currentTimeMillis();
    for (Path folder : entries) {
      try {
        java.nio.file.attribute.BasicFileAttributes attributes = Files.readAttributes(
            folder, java.nio.file.attribute.BasicFileAttributes.class, LinkOption.NOFOLLOW_LINKS);
        if (!attributes.isDirectory() || attributes.isSymbolicLink() || attributes.isOther()
            || now - attributes.lastModifiedTime().toMillis() < START_FOLDER_AGE_MILLIS) {
          continue;
        }
        rules.checkOwnFolder(folder, false);
        List<Path> files = new ArrayList<>();
        boolean onlyOwnFiles = true;
        try (java.nio.file.DirectoryStream<Path> stream = Files.newDirectoryStream(folder)) {
          for (Path file : stream) {
            java.nio.file.attribute.BasicFileAttributes each = Files.readAttributes(
                file, java.nio.file.attribute.BasicFileAttributes.class, LinkOption.NOFOLLOW_LINKS);
            if (!each.isRegularFile() || each.isSymbolicLink()
                || !rules.isOwnRegularFile(file, each.size())) {
              onlyOwnFiles = false;
              break;
            }
            files.add(file);
          }
        }
        if (!onlyOwnFiles) {
          continue;
        }
        for (Path file : files) {
          rules.deleteOwnFile(file);
        }
        Files.delete(folder);
        Trace.fine("the bundled copy: removed " + folder + ", which an earlier start left");
      } catch (AttemptFailed | IOException | RuntimeException e) {
        // Not ours, not empty, or still in use: left where it is.
      }
    }
  }

  /**
   * This user's own folder under {@code base} (a checked real path), made for them alone when it
   * is missing, and checked as the cache folder is either way.
   */
  private static Path ownFolderUnder(Path base, FileSystemRules rules)
      throws IOException, AttemptFailed {
    Path folder = base.resolve(rules.ownFolderName(base));
    Trace.fine("the bundled copy: trying this user's own folder " + folder);
    return privateFolder(folder, rules);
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
          throw new IOException("cannot put a copy in " + folder + ": " + reason(e), e);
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
    Set<OpenOption> options = new HashSet<>(Arrays.<OpenOption>asList(
        StandardOpenOption.CREATE_NEW, StandardOpenOption.WRITE, LinkOption.NOFOLLOW_LINKS));
    Path temporary;
    SeekableByteChannel out;
    for (int attempt = 1;; attempt++) {
      // A name of this start's; another start that made the same one at the same moment makes
      // this one try the next.
      temporary = file.resolveSibling(
          "." + file.getFileName() + "." + FileSystemRules.Names.next() + ".tmp");
      try {
        out = Files.newByteChannel(temporary, options, rules.readOnlyFileAttributes());
        break;
      } catch (FileAlreadyExistsException e) {
        if (attempt == FileSystemRules.MAX_NAMES) {
          throw e;
        }
      }
    }
    boolean placed = false;
    try {
      try (SeekableByteChannel written = out) {
        ByteBuffer buffer = ByteBuffer.wrap(bytes);
        while (buffer.hasRemaining()) written.write(buffer);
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
        throw new NotBundled("not in the jar");
      }
      ByteArrayOutputStream out = new ByteArrayOutputStream(64 * 1024);
      byte[] buffer = new byte[64 * 1024];
      for (int n; (n = in.read(buffer)) > 0;) out.write(buffer, 0, n);
      return out.toByteArray();
    } catch (IOException e) {
      throw new AttemptFailed("cannot read it: " + e, e);
    }
  }
}
