package melvarin;

import java.io.IOException;
import java.nio.charset.Charset;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.LinkOption;
import java.nio.file.NoSuchFileException;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.nio.file.attribute.AclEntry;
import java.nio.file.attribute.AclEntryFlag;
import java.nio.file.attribute.AclFileAttributeView;
import java.nio.file.attribute.BasicFileAttributes;
import java.nio.file.attribute.DosFileAttributeView;
import java.nio.file.attribute.FileAttribute;
import java.nio.file.attribute.UserPrincipal;
import java.util.List;
import java.util.function.Function;
import java.util.function.Predicate;
import melvarin.internal.SystemPrincipals;
import melvarin.internal.WindowsAccess;
import melvarin.internal.WindowsUser;

/**
 * Windows: the cache folder under {@code %LOCALAPPDATA%}, the folders passed over because this VM
 * cannot load from them, and {@code %ProgramData%} in their place ({@link Policy}); who may change
 * a folder or a file from its owner and access list. Accounts are told apart by their security
 * identifiers (SIDs) alone, never by their names, which Windows gives in the system's language
 * ({@code NT-AUTORITÄT\SYSTEM} on a German Windows) and which need not find the same account
 * again (a work or school account signed in through Entra ID, a domain user whose name is also
 * a local account's). "This user" is the owner of what this process has just created: a folder
 * it makes, or a probe file it creates and deletes again in a folder that already exists.
 */
final class WindowsRules extends FileSystemRules {
  /**
   * The cache folder {@code %LOCALAPPDATA%\melvarin}. A VM that hands paths to the system in
   * the ANSI code page ({@code sun.jnu.encoding}) cannot load a library from a path with
   * characters outside it (a profile folder named 李雷 on an English Windows), so such a folder is
   * passed over; when the temporary base is one, the per-start folder goes under {@code
   * %ProgramData%} instead, where every user may make folders but none may rename or delete
   * another's. Windows deletes no DLL that a process has loaded, so a folder of each start's
   * would stay behind with its copy: under the base, the copy goes into this user's own folder,
   * named after their account, made with an access list that names them alone, checked at each
   * start as the cache folder is, and kept for the next; only when that folder cannot be used
   * (another's stands under its name, say), into a folder of this start's.
   */
  static final class Policy extends FolderPolicy {
    Policy(Function<String, String> properties, Function<String, String> environment) {
      super(properties, environment);
    }

    @Override
    Path defaultCacheFolder() throws AttemptFailed {
      return absolute(environment.apply("LOCALAPPDATA"), "%LOCALAPPDATA%").resolve("melvarin");
    }

    @Override
    Path loadable(Path folder) throws AttemptFailed {
      if (canLoadFrom(folder)) {
        return folder;
      }
      throw new AttemptFailed(folder + " has characters outside the system's code page ("
          + properties.apply("sun.jnu.encoding") + "), from which this VM cannot load a library");
    }

    private boolean canLoadFrom(Path folder) {
      Charset charset;
      try {
        charset = Charset.forName(properties.apply("sun.jnu.encoding"));
      } catch (RuntimeException e) {
        return true;
      }
      return charset.equals(StandardCharsets.UTF_8)
          || charset.newEncoder().canEncode(folder.toString());
    }

    @Override
    boolean keepsOwnFolderUnderTheBase() {
      return true;
    }

    /** {@code %ProgramData%} in place of a base that this VM cannot load from, where it can. */
    @Override
    Path baseFor(Path base) {
      if (canLoadFrom(base)) {
        return base;
      }
      String programData = environment.apply("ProgramData");
      Path shared;
      try {
        shared = programData == null ? null : Paths.get(programData);
      } catch (RuntimeException e) {
        shared = null;
      }
      if (shared == null || !shared.isAbsolute() || !canLoadFrom(shared)) {
        return base;
      }
      Trace.fine("the bundled copy: " + base + " has characters outside the system's code page; "
          + "trying " + shared + " instead");
      return shared;
    }
  }

  /**
   * Why a folder or file with this owner and access list may not be used, or null when it may:
   * the shared rule ({@link WindowsAccess}) for the rights that change it.
   *
   * @param me this user
   * @param system whether a principal is SYSTEM, Administrators or TrustedInstaller, by its SID
   */
  static String refusal(
      UserPrincipal owner, List<AclEntry> acl, UserPrincipal me, Predicate<UserPrincipal> system) {
    return WindowsAccess.refusal(owner, acl, me, system, WindowsAccess.CHANGES);
  }

  private final Predicate<UserPrincipal> system;
  /** This user, once this process has created something and read its owner. */
  private UserPrincipal me;

  WindowsRules() {
    this.system = new SystemPrincipals(
        java.nio.file.FileSystems.getDefault().getUserPrincipalLookupService());
  }

  /**
   * This user: the owner of a probe file that this process creates (under a new random name,
   * never opening what exists) in {@code folder} and deletes again.
   */
  private UserPrincipal me(Path folder) throws IOException, AttemptFailed {
    if (me != null) {
      return me;
    }
    // Any name no one else uses will do: CREATE_NEW opens nothing that exists, and what stands
    // under a name (someone else's, perhaps) is left alone for the next name.
    try {
      me = WindowsUser.probe(folder, Names::next, MAX_NAMES);
    } catch (IOException e) {
      throw new AttemptFailed(
          "cannot tell which user this process runs as (" + e.getMessage() + ")", e.getCause());
    }
    return me;
  }

  /**
   * {@code melvarin-user-} and the hash of this user's principal, which the JDK makes from the
   * account's SID (seen in JDK 17, 21 and 25): the same at each start, and no account's name. A
   * JDK that hashed otherwise would give another name at each start, and so a folder of each
   * start's, never another user's: the folder is checked before it is used.
   */
  @Override
  String ownFolderName(Path base) throws IOException, AttemptFailed {
    return DIRECTORY_PREFIX + "user-" + Integer.toHexString(me(base).hashCode());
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
    AclFileAttributeView view = WindowsAccess.view(folder);
    String refused = refusal(view.getOwner(), view.getAcl(), me(folder), system);
    if (refused != null) {
      throw new AttemptFailed(folder + " " + refused);
    }
  }

  /**
   * Makes the folder, learns this user from its owner when not yet known, and sets its access
   * list to this user's entry alone, inherited by what is made in it. (A list given when the
   * folder is created would be merged with the parent's inheritable entries.)
   */
  @Override
  void makeFolder(Path folder) throws IOException {
    Files.createDirectory(folder);
    AclFileAttributeView view = WindowsAccess.view(folder);
    UserPrincipal owner = view.getOwner();
    if (me == null) {
      me = owner;
    }
    view.setAcl(
        WindowsUser.ownerOnly(me, AclEntryFlag.FILE_INHERIT, AclEntryFlag.DIRECTORY_INHERIT));
  }

  @Override
  boolean isOwnRegularFile(Path file, long size) throws IOException {
    BasicFileAttributes attributes;
    try {
      attributes = Files.readAttributes(file, BasicFileAttributes.class, LinkOption.NOFOLLOW_LINKS);
    } catch (NoSuchFileException e) {
      return false;
    }
    if (!attributes.isRegularFile() || attributes.isSymbolicLink() || attributes.isOther()
        || attributes.size() != size || me == null) {
      return false;
    }
    AclFileAttributeView view = WindowsAccess.view(file);
    return refusal(view.getOwner(), view.getAcl(), me, system) == null;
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
