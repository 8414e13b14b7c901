package melvarin.cli.files;

import java.io.IOException;
import java.nio.channels.SeekableByteChannel;
import java.nio.file.FileAlreadyExistsException;
import java.nio.file.FileSystems;
import java.nio.file.Files;
import java.nio.file.LinkOption;
import java.nio.file.Path;
import java.nio.file.attribute.AclEntryFlag;
import java.nio.file.attribute.AclFileAttributeView;
import java.nio.file.attribute.BasicFileAttributes;
import java.nio.file.attribute.FileAttribute;
import java.nio.file.attribute.PosixFilePermissions;
import java.nio.file.attribute.UserPrincipal;
import java.util.concurrent.ThreadLocalRandom;
import melvarin.internal.SystemPrincipals;
import melvarin.internal.WindowsAccess;
import melvarin.internal.WindowsUser;

/**
 * A file that no one else may read or change, in a folder that no one else may change, as the
 * loader checks its cache before each use: the overlay's token. {@link ByMode} checks owners and
 * modes (Linux, macOS), {@link ByAccessList} owners and access lists (Windows). A file that fails
 * is refused with the reason ({@link FileRules.Use#KEEP}); a new one is created new with its
 * permissions given at its creation.
 */
abstract class PrivateFiles {
  /**
   * Writes {@code bytes} to a new private file: at the name itself when there is none
   * (CREATE_NEW: a file that another start made meanwhile is never opened, and is read instead),
   * else to a new file beside it renamed over it.
   */
  final void write(Path folder, Path real, byte[] bytes, boolean replace) throws IOException {
    FileAttribute<?>[] mode = privateFile();
    FileRules.Made<SeekableByteChannel> made;
    if (replace) {
      made = FileRules.createNew(real.getFileName(), ".tmp", folder::resolve,
          name -> Files.newByteChannel(name, FileRules.CREATE_NEW, mode));
    } else {
      try {
        made = new FileRules.Made<>(real, Files.newByteChannel(real, FileRules.CREATE_NEW, mode));
      } catch (FileAlreadyExistsException e) {
        return; // another start made it: it is checked and read as any other
      }
    }
    boolean done = false;
    try {
      FileRules.writeAll(made.made, bytes);
      afterCreation(made.name);
      if (replace) {
        FileRules.moveOver(made.name, real, 1);
      }
      done = true;
    } finally {
      if (!done) {
        FileRules.delete(made.name);
      }
    }
  }

  abstract void makeFolder(Path folder) throws IOException;

  /** The folder's real path, once it is known to be one that only this user can change. */
  abstract Path checkFolder(Path folder) throws IOException;

  /** Refuses a file that is not a regular file, or that others may read or change. */
  abstract void checkFile(Path named, Path real, BasicFileAttributes attributes) throws IOException;

  /** What a new file is given at its creation, so that only this user may read or change it. */
  abstract FileAttribute<?>[] privateFile() throws IOException;

  /** What a new file needs once it is made. */
  abstract void afterCreation(Path file) throws IOException;

  /** Owners and modes, as the loader checks its cache on Linux. */
  static final class ByMode extends PrivateFiles {
    @Override
    void makeFolder(Path folder) throws IOException {
      Files.createDirectories(folder,
          PosixFilePermissions.asFileAttribute(PosixFilePermissions.fromString("rwx------")));
    }

    @Override
    Path checkFolder(Path folder) throws IOException {
      return SafeFolder.resolve(folder, false);
    }

    @Override
    void checkFile(Path named, Path real, BasicFileAttributes attributes) throws IOException {
      FileRules.checkOwnRegularFile(named, real, attributes, FileRules.Use.KEEP);
      int mode = (Integer) Files.getAttribute(real, "unix:mode", LinkOption.NOFOLLOW_LINKS);
      if ((mode & 077) != 0) {
        throw FileRules.refusal(named,
            "may be read or changed by other users (mode " + Integer.toOctalString(mode & 07777)
                + ")",
            FileRules.Use.KEEP,
            "remove it, or make it private (chmod 600) and make a new token with --new-token,"
                + " since others may have read it");
      }
    }

    @Override
    FileAttribute<?>[] privateFile() {
      return new FileAttribute<?>[] {
          PosixFilePermissions.asFileAttribute(PosixFilePermissions.fromString("rw-------"))};
    }

    @Override
    void afterCreation(Path file) {}
  }

  /**
   * Access lists, as the loader checks its cache on Windows: accounts by their SIDs alone, never
   * by their names, which Windows gives in the system's language.
   */
  static final class ByAccessList extends PrivateFiles {
    /** SYSTEM, Administrators and TrustedInstaller, by their SIDs, as the loader knows them. */
    private final SystemPrincipals system =
        new SystemPrincipals(FileSystems.getDefault().getUserPrincipalLookupService());
    private UserPrincipal me;

    /** This user: the owner of a file that this process makes under a new name, then removes. */
    private UserPrincipal me(Path folder) throws IOException {
      if (me == null) {
        try {
          me = WindowsUser.probe(folder,
              ()
                  -> Long.toHexString(ThreadLocalRandom.current().nextLong()),
              FileRules.NAME_ATTEMPTS);
        } catch (IOException e) {
          throw new IOException(
              "cannot tell which user this process runs as (" + e.getMessage() + ")", e);
        }
      }
      return me;
    }

    @Override
    void makeFolder(Path folder) throws IOException {
      Files.createDirectories(folder.getParent());
      Files.createDirectory(folder);
      AclFileAttributeView view = WindowsAccess.view(folder);
      me = view.getOwner();
      view.setAcl(
          WindowsUser.ownerOnly(me, AclEntryFlag.FILE_INHERIT, AclEntryFlag.DIRECTORY_INHERIT));
    }

    @Override
    Path checkFolder(Path folder) throws IOException {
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
    void checkFile(Path named, Path real, BasicFileAttributes attributes) throws IOException {
      FileRules.checkRegular(named, attributes, FileRules.Use.KEEP);
      AclFileAttributeView view = WindowsAccess.view(real);
      String refused = WindowsAccess.refusal(view.getOwner(), view.getAcl(), me(real.getParent()),
          system, WindowsAccess.READS_OR_CHANGES);
      if (refused != null) {
        throw FileRules.refusal(
            named, refused, FileRules.Use.KEEP, "remove it, or make a new one with --new-token");
      }
    }

    @Override
    FileAttribute<?>[] privateFile() throws IOException {
      if (me == null) {
        throw new IOException("this user is not known yet");
      }
      return new FileAttribute<?>[] {WindowsUser.atCreation(WindowsUser.ownerOnly(me))};
    }

    /**
     * The list again, by name (in a folder that only this user can change): entries that the
     * folder handed down at the creation go.
     */
    @Override
    void afterCreation(Path file) throws IOException {
      WindowsAccess.view(file).setAcl(WindowsUser.ownerOnly(me));
    }
  }
}
