package melvarin.cli.files;

import java.io.IOException;
import java.nio.ByteBuffer;
import java.nio.channels.SeekableByteChannel;
import java.nio.charset.StandardCharsets;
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
import java.util.Map;
import java.util.Set;
import java.util.function.Supplier;
import melvarin.internal.SystemPrincipals;
import melvarin.internal.WindowsAccess;

/**
 * The overlay's token, kept for this user so that the address pasted into the streaming software
 * keeps working from one start to the next. It lives in this user's configuration folder
 * ({@code %APPDATA%\melvarin\overlay-token} on Windows, {@code $XDG_CONFIG_HOME/melvarin} or
 * {@code ~/.config/melvarin} elsewhere), or in the file that {@code --token-file} names.
 *
 * <p>The file is checked as the loader checks its cache before each use: a regular file, not a
 * link, this user's, that no one else may read or change (mode 0600; on Windows an access list
 * whose entries name this user or the system alone), in a folder that no one else may change. A
 * file that fails is refused with the reason, never used and never overwritten. A new one is
 * created new (never opening what exists) with its permissions given at its creation, and a
 * replacement ({@code --new-token}) is such a new file renamed over the old.
 */
public final class TokenStore {
  static final String FOLDER = "melvarin";
  static final String FILE = "overlay-token";
  /** A token as {@code ServeMode.newToken} makes it, or one written by hand to the same rules. */
  private static final String TOKEN_PATTERN = "[0-9A-Za-z_-]{16,128}";
  private static final int MAX_BYTES = 1024;

  private static final SecureRandom random = new SecureRandom();

  private TokenStore() {}

  /**
   * Where the token is kept by default, or null where there is no configuration folder.
   *
   * @param windows whether this is Windows
   * @param env the environment
   * @param home the user's home folder ({@code user.home}), or null
   */
  public static Path defaultFile(boolean windows, Map<String, String> env, String home) {
    List<String> bases = new ArrayList<>();
    if (windows) {
      bases.add(env.get("APPDATA"));
      bases.add(env.get("LOCALAPPDATA"));
    } else {
      bases.add(env.get("XDG_CONFIG_HOME"));
      if (home != null && !home.isEmpty()) {
        bases.add(home + "/.config");
      }
    }
    for (String base : bases) {
      if (base == null || base.isEmpty()) {
        continue;
      }
      try {
        Path path = Paths.get(base);
        // A relative base is no one's folder in particular: the next is tried.
        if (path.isAbsolute()) {
          return path.resolve(FOLDER).resolve(FILE);
        }
      } catch (RuntimeException e) {
        // Not a path here: the next is tried.
      }
    }
    return null;
  }

  /** {@link #defaultFile(boolean, Map, String)} for this process. */
  public static Path defaultFile() {
    return defaultFile(isWindows(), System.getenv(), System.getProperty("user.home"));
  }

  private static boolean isWindows() {
    return System.getProperty("os.name", "").startsWith("Windows");
  }

  /**
   * The token kept in {@code file}, made (with {@code fresh}) when there is none yet or when
   * {@code renew}. The default file's folder is made when it is missing; a named file's folder
   * must exist.
   *
   * @throws IOException when the file or its folder is one that others can read or change, is
   *     not a regular file, holds no token, or cannot be made
   */
  public static String token(Path file, boolean makeFolder, boolean renew, Supplier<String> fresh)
      throws IOException {
    Path absolute = file.toAbsolutePath();
    Path folder = absolute.getParent();
    Rules rules = isWindows() ? new WindowsRules() : new PosixRules();
    if (makeFolder && !Files.exists(folder, LinkOption.NOFOLLOW_LINKS)) {
      rules.makeFolder(folder);
    }
    folder = rules.checkFolder(folder);
    Path real = folder.resolve(absolute.getFileName());
    BasicFileAttributes present = attributes(real);
    if (present != null) {
      // Whatever happens next, a file that fails is not used, nor replaced.
      rules.checkFile(file, real, present);
    }
    if (present == null || renew) {
      String token = fresh.get();
      write(rules, folder, real, token, present != null);
    }
    BasicFileAttributes attributes = attributes(real);
    if (attributes == null) {
      throw new IOException(file + " went away");
    }
    rules.checkFile(file, real, attributes);
    String text =
        new String(SafeFolder.readOwnFile(real, MAX_BYTES), StandardCharsets.UTF_8).trim();
    if (!text.matches(TOKEN_PATTERN)) {
      throw new IOException(file + " holds no token (16 to 128 letters, digits, - or _):"
          + " remove it, or make a new one with --new-token");
    }
    return text;
  }

  private static BasicFileAttributes attributes(Path path) throws IOException {
    try {
      return Files.readAttributes(path, BasicFileAttributes.class, LinkOption.NOFOLLOW_LINKS);
    } catch (NoSuchFileException e) {
      return null;
    }
  }

  /**
   * Writes the token to a new file: at the name itself when there is none (CREATE_NEW: a file
   * that another start made meanwhile is never opened, and is read instead), else to a new file
   * beside it renamed over it.
   */
  private static void write(Rules rules, Path folder, Path real, String token, boolean replace)
      throws IOException {
    byte[] bytes = (token + "\n").getBytes(StandardCharsets.UTF_8);
    Path target = real;
    if (replace) {
      target = folder.resolve(
          "." + real.getFileName() + "." + Long.toHexString(random.nextLong()) + ".tmp");
    }
    Set<OpenOption> options = new HashSet<>(Arrays.<OpenOption>asList(
        StandardOpenOption.CREATE_NEW, StandardOpenOption.WRITE, LinkOption.NOFOLLOW_LINKS));
    SeekableByteChannel out;
    try {
      out = Files.newByteChannel(target, options, rules.privateFile());
    } catch (FileAlreadyExistsException e) {
      if (!replace) {
        return; // another start made it: it is checked and read as any other
      }
      throw e;
    }
    boolean done = false;
    try {
      try (SeekableByteChannel channel = out) {
        ByteBuffer buffer = ByteBuffer.wrap(bytes);
        while (buffer.hasRemaining()) channel.write(buffer);
      }
      rules.afterCreation(target);
      if (replace) {
        Files.move(
            target, real, StandardCopyOption.ATOMIC_MOVE, StandardCopyOption.REPLACE_EXISTING);
      }
      done = true;
    } finally {
      if (!done) {
        Files.deleteIfExists(target);
      }
    }
  }

  /** The checks of one system. */
  private interface Rules {
    void makeFolder(Path folder) throws IOException;

    /** The folder's real path, once it is known to be one that only this user can change. */
    Path checkFolder(Path folder) throws IOException;

    /** Refuses a file that is not a regular file, or that others may read or change. */
    void checkFile(Path named, Path real, BasicFileAttributes attributes) throws IOException;

    FileAttribute<?>[] privateFile() throws IOException;

    void afterCreation(Path file) throws IOException;
  }

  private static void checkRegular(Path named, BasicFileAttributes attributes) throws IOException {
    if (!attributes.isRegularFile() || attributes.isSymbolicLink() || attributes.isOther()) {
      throw new IOException(named + " is not a regular file (" + SafeFolder.kind(attributes)
          + "): it is neither used nor replaced");
    }
  }

  /** Owners and modes, as the loader checks its cache on Linux. */
  private static final class PosixRules implements Rules {
    @Override
    public void makeFolder(Path folder) throws IOException {
      Files.createDirectories(folder,
          PosixFilePermissions.asFileAttribute(PosixFilePermissions.fromString("rwx------")));
    }

    @Override
    public Path checkFolder(Path folder) throws IOException {
      return SafeFolder.resolve(folder, false);
    }

    @Override
    public void checkFile(Path named, Path real, BasicFileAttributes attributes)
        throws IOException {
      checkRegular(named, attributes);
      Map<String, Object> unix =
          Files.readAttributes(real, "unix:uid,mode", LinkOption.NOFOLLOW_LINKS);
      int uid = (Integer) unix.get("uid");
      int mode = (Integer) unix.get("mode");
      int me = SafeFolder.me();
      if (me >= 0 && uid != me) {
        throw new IOException(
            named + " belongs to another user (uid " + uid + "): it is neither used nor replaced");
      }
      if ((mode & 077) != 0) {
        throw new IOException(named + " may be read or changed by other users (mode "
            + Integer.toOctalString(mode & 07777)
            + "): it is neither used nor replaced; remove it, or make it private (chmod 600)"
            + " and make a new token with --new-token, since others may have read it");
      }
    }

    @Override
    public FileAttribute<?>[] privateFile() {
      return new FileAttribute<?>[] {
          PosixFilePermissions.asFileAttribute(PosixFilePermissions.fromString("rw-------"))};
    }

    @Override
    public void afterCreation(Path file) {}
  }

  /**
   * Access lists, as the loader checks its cache on Windows: accounts by their SIDs alone, never
   * by their names, which Windows gives in the system's language.
   */
  private static final class WindowsRules implements Rules {
    /** SYSTEM, Administrators and TrustedInstaller, by their SIDs, as the loader knows them. */
    private final SystemPrincipals system =
        new SystemPrincipals(FileSystems.getDefault().getUserPrincipalLookupService());
    private UserPrincipal me;

    /** This user: the owner of a file that this process makes under a new name, then removes. */
    private UserPrincipal me(Path folder) throws IOException {
      if (me == null) {
        Path probe = folder.resolve(".melvarin-" + Long.toHexString(random.nextLong()) + ".probe");
        Files
            .newByteChannel(probe, StandardOpenOption.CREATE_NEW, StandardOpenOption.WRITE,
                LinkOption.NOFOLLOW_LINKS)
            .close();
        try {
          me = WindowsAccess.view(probe).getOwner();
        } finally {
          Files.deleteIfExists(probe);
        }
      }
      return me;
    }

    private List<AclEntry> ownerOnly(AclEntryFlag... flags) {
      return Collections.singletonList(AclEntry.newBuilder()
                                           .setType(AclEntryType.ALLOW)
                                           .setPrincipal(me)
                                           .setPermissions(EnumSet.allOf(AclEntryPermission.class))
                                           .setFlags(flags)
                                           .build());
    }

    @Override
    public void makeFolder(Path folder) throws IOException {
      Files.createDirectories(folder.getParent());
      Files.createDirectory(folder);
      AclFileAttributeView view = WindowsAccess.view(folder);
      me = view.getOwner();
      view.setAcl(ownerOnly(AclEntryFlag.FILE_INHERIT, AclEntryFlag.DIRECTORY_INHERIT));
    }

    @Override
    public Path checkFolder(Path folder) throws IOException {
      BasicFileAttributes attributes =
          Files.readAttributes(folder, BasicFileAttributes.class, LinkOption.NOFOLLOW_LINKS);
      if (!attributes.isDirectory() || attributes.isSymbolicLink() || attributes.isOther()) {
        throw new IOException(folder + " is not a folder (or is a link)");
      }
      AclFileAttributeView view = WindowsAccess.view(folder);
      String refused = WindowsAccess.refusal(
          view.getOwner(), view.getAcl(), me(folder), system, WindowsAccess.CHANGES);
      if (refused != null) {
        throw new IOException(folder + " " + refused);
      }
      return folder;
    }

    @Override
    public void checkFile(Path named, Path real, BasicFileAttributes attributes)
        throws IOException {
      checkRegular(named, attributes);
      AclFileAttributeView view = WindowsAccess.view(real);
      String refused = WindowsAccess.refusal(view.getOwner(), view.getAcl(), me(real.getParent()),
          system, WindowsAccess.READS_OR_CHANGES);
      if (refused != null) {
        throw new IOException(named + " " + refused
            + ": it is neither used nor replaced; remove it, or make a new one with --new-token");
      }
    }

    @Override
    public FileAttribute<?>[] privateFile() throws IOException {
      if (me == null) {
        throw new IOException("this user is not known yet");
      }
      return new FileAttribute<?>[] {new AclAttribute(ownerOnly())};
    }

    /**
     * The list again, by name (in a folder that only this user can change): entries that the
     * folder handed down at the creation go.
     */
    @Override
    public void afterCreation(Path file) throws IOException {
      WindowsAccess.view(file).setAcl(ownerOnly());
    }
  }

  /** An access list to give a file as it is created. */
  private static final class AclAttribute implements FileAttribute<List<AclEntry>> {
    private final List<AclEntry> acl;

    AclAttribute(List<AclEntry> acl) {
      this.acl = acl;
    }

    @Override
    public String name() {
      return "acl:acl";
    }

    @Override
    public List<AclEntry> value() {
      return acl;
    }
  }
}
