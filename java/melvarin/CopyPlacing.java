package melvarin;

import java.io.FileInputStream;
import java.io.IOException;
import java.io.InputStream;
import java.nio.ByteBuffer;
import java.nio.channels.SeekableByteChannel;
import java.nio.file.FileAlreadyExistsException;
import java.nio.file.Files;
import java.nio.file.LinkOption;
import java.nio.file.OpenOption;
import java.nio.file.Path;
import java.nio.file.StandardCopyOption;
import java.nio.file.StandardOpenOption;
import java.util.Arrays;
import java.util.HashSet;
import java.util.Set;

/**
 * The bundled copy put in place in a folder that only this user can change, by the rules of the
 * file system ({@link FileSystemRules}): a copy that is there is used only when it is a regular
 * file of this user's holding exactly the jar's bytes; a new one is written under a temporary
 * name, made read-only, compared again and moved into place in one step.
 */
final class CopyPlacing {
  private CopyPlacing() {}

  /** A copy that was in place, checked, and that the VM refused to load. */
  static final class LoadFailed extends AttemptFailed {
    private static final long serialVersionUID = 1L;

    LoadFailed(String reason, Throwable cause) {
      super(reason, cause);
    }
  }

  /**
   * Loads the copy in {@code folder} that no other class loader of this VM holds, putting it there
   * first if it is missing or differs from the jar's.
   *
   * @throws IOException if the copy cannot be put there
   * @throws LoadFailed if the VM does not load it
   */
  static Path loadFrom(Path folder, String resource, byte[] bytes, FileSystemRules rules,
      LibraryLoader.Linker linker) throws IOException, LoadFailed {
    for (int index = 0;; index++) {
      Path file = folder.resolve(CopyNames.copyName(resource, bytes, index));
      if (!isIntactCopy(file, bytes, rules)) {
        try {
          placeCopy(file, bytes, rules);
        } catch (IOException e) {
          throw new IOException(
              "cannot put a copy in " + folder + ": " + LibraryLoader.reason(e), e);
        }
      }
      try {
        linker.load(file.toString());
        return file;
      } catch (UnsatisfiedLinkError e) {
        String message = String.valueOf(e.getMessage());
        if (!message.contains("already loaded in another classloader")
            || index + 1 == LibraryLoader.MAX_CLASS_LOADERS) {
          throw new LoadFailed(message, e);
        }
      }
    }
  }

  /** Whether {@code file} is a regular file of this user's holding exactly the jar's bytes. */
  static boolean isIntactCopy(Path file, byte[] bytes, FileSystemRules rules) throws IOException {
    if (!rules.isOwnRegularFile(file, bytes.length)) {
      return false;
    }
    return sameBytes(file, bytes);
  }

  /**
   * Whether the file holds exactly {@code bytes}. Opened by its name: it has just been seen to be
   * a regular file of this user's in a folder that only this user can change.
   */
  static boolean sameBytes(Path file, byte[] bytes) throws IOException {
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
  static void placeCopy(Path file, byte[] bytes, FileSystemRules rules) throws IOException {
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
}
