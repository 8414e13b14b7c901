package melvarin.cli.files;

import java.io.IOException;
import java.nio.ByteBuffer;
import java.nio.channels.SeekableByteChannel;
import java.nio.file.AccessDeniedException;
import java.nio.file.FileAlreadyExistsException;
import java.nio.file.Files;
import java.nio.file.LinkOption;
import java.nio.file.NoSuchFileException;
import java.nio.file.OpenOption;
import java.nio.file.Path;
import java.nio.file.StandardCopyOption;
import java.nio.file.StandardOpenOption;
import java.nio.file.attribute.BasicFileAttributes;
import java.util.Arrays;
import java.util.Collections;
import java.util.HashSet;
import java.util.Set;
import java.util.concurrent.ThreadLocalRandom;
import java.util.function.Function;

/**
 * Every refusal of a file that the tool writes or reads, and the one way each of those files is
 * made: the own-regular-file rule (beside the folders' rule, {@link SafeFolder}), a file's
 * attributes (or none), a new file created new, written whole, moved over its name or deleted,
 * and the retry of a new name that was taken. A refusal's message names the file, says what is
 * wrong with it, and ends with what is not done with it ({@link Use}).
 */
final class FileRules {
  /** How many new names are tried before a taken one is given up on. */
  static final int NAME_ATTEMPTS = 100;
  /** How often a rename of FILE that a reader holds up is tried on Windows, and how far apart. */
  static final int RENAME_ATTEMPTS = 20;
  static final long RENAME_RETRY_MILLIS = 10;
  /** Created new, written, and never a link followed. */
  static final Set<OpenOption> CREATE_NEW = Collections.unmodifiableSet(new HashSet<>(Arrays.asList(
      StandardOpenOption.CREATE_NEW, StandardOpenOption.WRITE, LinkOption.NOFOLLOW_LINKS)));

  private FileRules() {}

  /** What the tool does with a file, and so what a refusal says is not done with it. */
  enum Use {
    /** Read, as {@code --css} and {@code --settings} are: the message ends with what is wrong. */
    READ(""),
    /** Appended to, as {@code --history} is. */
    APPEND(": nothing is appended to it"),
    /** Replaced, as {@code --output} is. */
    REPLACE(": it is not replaced"),
    /** Kept, read and replaced, as the overlay's token is. */
    KEEP(": it is neither used nor replaced");

    private final String ending;

    Use(String ending) {
      this.ending = ending;
    }
  }

  /** The refusal of {@code file}: its name, what is wrong with it, what is not done with it. */
  static IOException refusal(Path file, String problem, Use use) {
    return new IOException(file + " " + problem + use.ending);
  }

  /** {@link #refusal}, with what the user can do about it after the ending. */
  static IOException refusal(Path file, String problem, Use use, String advice) {
    return new IOException(file + " " + problem + use.ending + "; " + advice);
  }

  /**
   * The attributes of {@code path} itself, not of what a link there leads to; null when there is
   * nothing at that name.
   */
  static BasicFileAttributes attributes(Path path) throws IOException {
    try {
      return Files.readAttributes(path, BasicFileAttributes.class, LinkOption.NOFOLLOW_LINKS);
    } catch (NoSuchFileException e) {
      return null;
    }
  }

  /** What a file that is not a regular one is, for a message. */
  static String kind(BasicFileAttributes attributes) {
    return attributes.isSymbolicLink() ? "a symbolic link"
        : attributes.isDirectory()     ? "a folder"
                                       : "a FIFO, a device or a socket";
  }

  /**
   * Refuses what is not a regular file (a link, a folder, a FIFO, a device), as its attributes
   * (read without following a link) tell.
   *
   * @param named the file as the user named it, for the message
   */
  static void checkRegular(Path named, BasicFileAttributes attributes, Use use) throws IOException {
    if (!attributes.isRegularFile() || attributes.isSymbolicLink() || attributes.isOther()) {
      throw refusal(named, "is not a regular file (" + kind(attributes) + ")", use);
    }
  }

  /**
   * The own-regular-file rule: {@code real} must be a regular file, and this user's (on Windows:
   * owned by this user or the system, and no other account may change it, {@link
   * SafeFolder#checkOwnFile}).
   *
   * @param named the file as the user named it, for the message
   * @param real its path in the checked folder
   */
  static void checkOwnRegularFile(Path named, Path real, BasicFileAttributes attributes, Use use)
      throws IOException {
    checkRegular(named, attributes, use);
    try {
      SafeFolder.checkOwnFile(named, real);
    } catch (SafeFolder.SharedFolderException e) {
      throw use.ending.isEmpty()
          ? e
          : new SafeFolder.SharedFolderException(e.getMessage() + use.ending);
    }
  }

  /** Makes new names until one is free. */
  interface Creation<T> {
    /** Creates {@code name} new; throws FileAlreadyExistsException when it is taken. */
    T create(Path name) throws IOException;
  }

  /** What {@link #createNew} made: the name and what it gave. */
  static final class Made<T> {
    final Path name;
    final T made;

    Made(Path name, T made) {
      this.name = name;
      this.made = made;
    }
  }

  /**
   * Creates a new name beside {@code name}, {@code .NAME.RANDOM.SUFFIX}, resolved by {@code
   * place}: a name that is taken is never opened, and another is tried, up to {@link
   * #NAME_ATTEMPTS} times. The random part need not be secret: a name that someone guessed and
   * planted costs one more try, nothing else. Hence no SecureRandom, whose first seeding ends a
   * Windows VM under Wine (JDK 21 and later).
   */
  static <T> Made<T> createNew(Path name, String suffix, Function<String, Path> place,
      Creation<T> creation) throws IOException {
    for (int attempt = 1;; attempt++) {
      Path candidate = place.apply(
          "." + name + "." + Long.toHexString(ThreadLocalRandom.current().nextLong()) + suffix);
      try {
        return new Made<>(candidate, creation.create(candidate));
      } catch (FileAlreadyExistsException e) {
        if (attempt == NAME_ATTEMPTS) {
          throw e;
        }
      }
    }
  }

  /** Writes all of {@code bytes}, then closes the channel. */
  static void writeAll(SeekableByteChannel out, byte[] bytes) throws IOException {
    try (SeekableByteChannel channel = out) {
      ByteBuffer buffer = ByteBuffer.wrap(bytes);
      while (buffer.hasRemaining()) channel.write(buffer);
    }
  }

  /**
   * Moves {@code from} over {@code to} in one step, by path. On Windows a reader holding the
   * target open can refuse the rename for a moment: it is tried up to {@code attempts} times,
   * {@link #RENAME_RETRY_MILLIS} apart.
   */
  static void moveOver(Path from, Path to, int attempts) throws IOException {
    for (int attempt = 1;; attempt++) {
      try {
        Files.move(from, to, StandardCopyOption.ATOMIC_MOVE, StandardCopyOption.REPLACE_EXISTING);
        return;
      } catch (AccessDeniedException e) {
        if (attempt >= attempts) {
          throw e;
        }
        try {
          Thread.sleep(RENAME_RETRY_MILLIS);
        } catch (InterruptedException interrupted) {
          Thread.currentThread().interrupt();
          throw new IOException("interrupted while replacing the file", interrupted);
        }
      }
    }
  }

  /** Removes the name only: a link planted there is removed, never what it points to. */
  static void delete(Path name) throws IOException {
    Files.deleteIfExists(name);
  }
}
