package melvarin;

import java.io.IOException;
import java.io.InputStream;
import java.io.OutputStream;
import java.nio.channels.FileChannel;
import java.nio.channels.FileLock;
import java.nio.channels.OverlappingFileLockException;
import java.nio.file.AccessDeniedException;
import java.nio.file.DirectoryStream;
import java.nio.file.FileVisitResult;
import java.nio.file.Files;
import java.nio.file.LinkOption;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.nio.file.SimpleFileVisitor;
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
import java.util.ArrayList;
import java.util.Collections;
import java.util.EnumSet;
import java.util.List;
import java.util.Locale;
import java.util.concurrent.TimeUnit;
import java.util.function.Function;

/**
 * The attempts of {@link NativeLibrary}, with what they need handed in (system properties, the
 * jar's resources, the VM's loading calls), so that each one can be tried on its own.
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
  /** Every extraction directory's name starts so; stale ones are recognised by it. */
  static final String DIRECTORY_PREFIX = "melvarin-";
  /** The file in an extraction directory that its VM holds locked while it runs. */
  static final String LOCK_FILE = ".lock";
  /**
   * How old an unlocked extraction directory must be before it counts as stale: longer than a VM
   * takes from making its directory to locking it.
   */
  static final long STALE_AFTER_MILLIS = TimeUnit.SECONDS.toMillis(10);

  /** The locks of this VM's extraction directories, held until the VM ends. */
  private static final List<FileChannel> heldLocks =
      Collections.synchronizedList(new ArrayList<FileChannel>());

  private final Function<String, String> properties;
  private final Resources resources;
  private final Linker linker;

  LibraryLoader(Function<String, String> properties, Resources resources, Linker linker) {
    this.properties = properties;
    this.resources = resources;
    this.linker = linker;
  }

  /** An attempt that did not load the library, and why. */
  static final class AttemptFailed extends Exception {
    private static final long serialVersionUID = 1L;

    AttemptFailed(String reason) {
      super(reason);
    }

    AttemptFailed(String reason, Throwable cause) {
      super(reason, cause);
    }
  }

  /**
   * Tries the three attempts in order until one loads the library.
   *
   * @return where it was loaded from
   * @throws UnsatisfiedLinkError naming each attempt and its failure, when all failed
   */
  String load() {
    List<String> failures = new ArrayList<>();
    List<Throwable> causes = new ArrayList<>();
    String[] names = {"system property " + NativeLibrary.PATH_PROPERTY,
        "copy bundled in the jar (" + bundledResourceName() + ")",
        "System.loadLibrary(\"" + LIBRARY_NAME + "\")"};
    for (int attempt = 0; attempt < names.length; attempt++) {
      try {
        String where;
        switch (attempt) {
          case 0:
            where = loadFromProperty();
            break;
          case 1:
            where = loadBundledCopy();
            break;
          default:
            where = loadFromLibraryPath();
            break;
        }
        return names[attempt] + ": " + where;
      } catch (AttemptFailed failed) {
        failures.add((attempt + 1) + ". " + names[attempt] + ": " + failed.getMessage());
        if (failed.getCause() != null) {
          causes.add(failed.getCause());
        }
      }
    }
    StringBuilder message = new StringBuilder();
    message.append("cannot load the native library ")
        .append(LIBRARY_NAME)
        .append(" (os.name=")
        .append(properties.apply("os.name"))
        .append(", os.arch=")
        .append(properties.apply("os.arch"))
        .append("); attempts, in order:");
    for (String failure : failures) message.append("\n  ").append(failure);
    UnsatisfiedLinkError error = new UnsatisfiedLinkError(message.toString());
    for (Throwable cause : causes) error.addSuppressed(cause);
    throw error;
  }

  /** Attempt 1: the absolute file named by the system property. */
  String loadFromProperty() throws AttemptFailed {
    String value = properties.apply(NativeLibrary.PATH_PROPERTY);
    if (value == null || value.isEmpty()) {
      throw new AttemptFailed("not set");
    }
    Path file;
    try {
      file = Paths.get(value);
    } catch (RuntimeException e) {
      throw new AttemptFailed("not a path: " + value);
    }
    if (!file.isAbsolute()) {
      throw new AttemptFailed("not an absolute path: " + value);
    }
    if (!Files.isRegularFile(file)) {
      throw new AttemptFailed("no such file: " + value);
    }
    link(file);
    return value;
  }

  /** Attempt 2: the jar's copy for this system, extracted, checked and loaded. */
  String loadBundledCopy() throws AttemptFailed {
    String resource = bundledResourceName();
    Path directory;
    Path file;
    try (InputStream probe = resources.open(resource)) {
      if (probe == null) {
        throw new AttemptFailed("not in the jar");
      }
    } catch (IOException e) {
      throw new AttemptFailed("cannot read it: " + e, e);
    }
    Path base = extractionBase();
    try {
      removeStaleCopies(base);
      directory = makePrivateDirectory(base);
    } catch (IOException e) {
      throw new AttemptFailed("cannot make a private directory under " + base + ": " + e, e);
    }
    FileChannel lockChannel = null;
    try {
      lockChannel = lockDirectory(directory);
      file = extract(resource, directory);
      verify(resource, file);
      link(file);
    } catch (IOException | AttemptFailed | RuntimeException e) {
      closeQuietly(lockChannel);
      deleteTree(directory);
      if (e instanceof AttemptFailed) {
        throw(AttemptFailed) e;
      }
      throw new AttemptFailed("cannot extract it into " + directory + ": " + e, e);
    }
    heldLocks.add(lockChannel);
    // Removed when the VM ends where the system allows it (not a loaded DLL on Windows: the
    // next start removes that copy). Deleted in reverse order: the file, the lock, the folder.
    directory.toFile().deleteOnExit();
    directory.resolve(LOCK_FILE).toFile().deleteOnExit();
    file.toFile().deleteOnExit();
    return file.toString();
  }

  /** Attempt 3: the system's own search, through {@code java.library.path}. */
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

  Path extractionBase() {
    String base = properties.apply(NativeLibrary.TMPDIR_PROPERTY);
    if (base == null || base.isEmpty()) {
      base = properties.apply("java.io.tmpdir");
    }
    return Paths.get(base).toAbsolutePath();
  }

  /**
   * Makes a new directory with an unguessable name under {@code base}, which only this user may
   * enter: mode 700 where the file system has POSIX permissions, an access list naming only its
   * owner where it has access lists.
   */
  static Path makePrivateDirectory(Path base) throws IOException {
    Files.createDirectories(base);
    boolean posix = Files.getFileStore(base).supportsFileAttributeView("posix");
    Path directory;
    if (posix) {
      directory = Files.createTempDirectory(base, DIRECTORY_PREFIX,
          PosixFilePermissions.asFileAttribute(PosixFilePermissions.fromString("rwx------")));
    } else {
      directory = Files.createTempDirectory(base, DIRECTORY_PREFIX);
      AclFileAttributeView acl = Files.getFileAttributeView(directory, AclFileAttributeView.class);
      if (acl != null) {
        AclEntry ownerOnly =
            AclEntry.newBuilder()
                .setType(AclEntryType.ALLOW)
                .setPrincipal(acl.getOwner())
                .setPermissions(EnumSet.allOf(AclEntryPermission.class))
                .setFlags(AclEntryFlag.FILE_INHERIT, AclEntryFlag.DIRECTORY_INHERIT)
                .build();
        acl.setAcl(Collections.singletonList(ownerOnly));
      }
    }
    return directory;
  }

  /** Locks the directory's lock file for the rest of this VM's life, marking it in use. */
  private static FileChannel lockDirectory(Path directory) throws IOException {
    FileChannel channel = FileChannel.open(
        directory.resolve(LOCK_FILE), StandardOpenOption.CREATE_NEW, StandardOpenOption.WRITE);
    try {
      if (channel.tryLock() == null) {
        throw new IOException("cannot lock " + LOCK_FILE);
      }
    } catch (IOException | RuntimeException e) {
      channel.close();
      throw e;
    }
    return channel;
  }

  /** Copies the resource into a new file of an unguessable name, then makes it read-only. */
  private Path extract(String resource, Path directory) throws IOException, AttemptFailed {
    String fileName = resource.substring(resource.lastIndexOf('/') + 1);
    int dot = fileName.lastIndexOf('.');
    boolean posix = Files.getFileStore(directory).supportsFileAttributeView("posix");
    FileAttribute<?>[] ownerOnly = posix
        ? new FileAttribute<?>[] {PosixFilePermissions.asFileAttribute(
            PosixFilePermissions.fromString("rw-------"))}
        : new FileAttribute<?>[ 0 ];
    Path file = Files.createTempFile(
        directory, fileName.substring(0, dot) + "-", fileName.substring(dot), ownerOnly);
    try (InputStream in = openOrFail(resource);
         OutputStream out = Files.newOutputStream(
             file, StandardOpenOption.WRITE, StandardOpenOption.TRUNCATE_EXISTING)) {
      byte[] buffer = new byte[64 * 1024];
      for (int n; (n = in.read(buffer)) > 0;) out.write(buffer, 0, n);
    }
    if (posix) {
      Files.setPosixFilePermissions(file, PosixFilePermissions.fromString("r-x------"));
    } else if (!file.toFile().setWritable(false)) {
      throw new IOException("cannot make " + file + " read-only");
    }
    return file;
  }

  /** Compares the extracted file with the resource, byte for byte. */
  private void verify(String resource, Path file) throws IOException, AttemptFailed {
    try (InputStream expected = openOrFail(resource);
         InputStream actual = Files.newInputStream(file)) {
      byte[] a = new byte[64 * 1024];
      byte[] b = new byte[a.length];
      long offset = 0;
      while (true) {
        int n = readFully(expected, a);
        int m = readFully(actual, b);
        if (n != m) {
          throw new AttemptFailed("the extracted copy " + file + " differs from the jar's in "
              + "length (after " + (offset + Math.min(n, m)) + " bytes)");
        }
        for (int i = 0; i < n; i++) {
          if (a[i] != b[i]) {
            throw new AttemptFailed("the extracted copy " + file + " differs from the jar's at "
                + "byte " + (offset + i));
          }
        }
        if (n < a.length) {
          return;
        }
        offset += n;
      }
    }
  }

  private InputStream openOrFail(String resource) throws IOException, AttemptFailed {
    InputStream in = resources.open(resource);
    if (in == null) {
      throw new AttemptFailed("it vanished from the jar while being extracted");
    }
    return in;
  }

  private static int readFully(InputStream in, byte[] buffer) throws IOException {
    int total = 0;
    for (int n; total < buffer.length && (n = in.read(buffer, total, buffer.length - total)) > 0;) {
      total += n;
    }
    return total;
  }

  /**
   * Removes the extraction directories under {@code base} that no VM uses any more: older than
   * {@link #STALE_AFTER_MILLIS} and with a lock file that is missing or that no one holds. Any
   * that cannot be removed (another user's, a DLL still loaded) are left alone.
   */
  static void removeStaleCopies(Path base) {
    if (!Files.isDirectory(base)) {
      return;
    }
    long now = System.currentTimeMillis();
    try (DirectoryStream<Path> entries = Files.newDirectoryStream(base, DIRECTORY_PREFIX + "*")) {
      for (Path entry : entries) {
        try {
          BasicFileAttributes attributes =
              Files.readAttributes(entry, BasicFileAttributes.class, LinkOption.NOFOLLOW_LINKS);
          if (!attributes.isDirectory()) {
            continue;
          }
          if (now - attributes.lastModifiedTime().toMillis() < STALE_AFTER_MILLIS) {
            continue;
          }
          if (isInUse(entry)) {
            continue;
          }
          deleteTree(entry);
        } catch (IOException | RuntimeException e) {
          // Not ours to remove, or in use: leave it.
        }
      }
    } catch (IOException | RuntimeException e) {
      // The folder cannot be listed: nothing to clean.
    }
  }

  private static boolean isInUse(Path directory) throws IOException {
    Path lockFile = directory.resolve(LOCK_FILE);
    if (!Files.isRegularFile(lockFile, LinkOption.NOFOLLOW_LINKS)) {
      return false;
    }
    try (FileChannel channel = FileChannel.open(lockFile, StandardOpenOption.WRITE)) {
      FileLock lock = channel.tryLock();
      if (lock == null) {
        return true;
      }
      lock.release();
      return false;
    } catch (OverlappingFileLockException e) {
      return true;
    }
  }

  /** Deletes a directory and what it holds, following no links; stops at the first failure. */
  static void deleteTree(Path directory) {
    try {
      Files.walkFileTree(directory, new SimpleFileVisitor<Path>() {
        @Override
        public FileVisitResult visitFile(Path file, BasicFileAttributes attributes)
            throws IOException {
          try {
            Files.delete(file);
          } catch (AccessDeniedException e) {
            // A read-only file on Windows: clear the flag and try once more.
            DosFileAttributeView dos = Files.getFileAttributeView(file, DosFileAttributeView.class);
            if (dos == null) {
              throw e;
            }
            dos.setReadOnly(false);
            Files.delete(file);
          }
          return FileVisitResult.CONTINUE;
        }

        @Override
        public FileVisitResult postVisitDirectory(Path dir, IOException failure)
            throws IOException {
          if (failure != null) {
            throw failure;
          }
          Files.delete(dir);
          return FileVisitResult.CONTINUE;
        }
      });
    } catch (IOException e) {
      // In use or not ours: left for a later start.
    }
  }

  private static void closeQuietly(FileChannel channel) {
    if (channel == null) {
      return;
    }
    try {
      channel.close();
    } catch (IOException e) {
      // Closing is all that is left to do.
    }
  }
}
