package melvarin.cli.files;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static org.junit.jupiter.api.Assumptions.assumeTrue;

import java.io.IOException;
import java.io.UncheckedIOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.DirectoryStream;
import java.nio.file.Files;
import java.nio.file.LinkOption;
import java.nio.file.Path;
import java.nio.file.StandardCopyOption;
import java.nio.file.attribute.PosixFilePermissions;
import java.util.ArrayList;
import java.util.List;
import java.util.stream.Stream;
import melvarin.LocalUsers;
import melvarin.Platform;
import org.junit.jupiter.api.AfterEach;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.Arguments;
import org.junit.jupiter.params.provider.MethodSource;

/**
 * {@link AtomicFile}'s private folder, replaced just after it is made by a folder that is not the
 * one it made, as another user who can write to FILE's folder can do: the write is refused, and
 * nothing in that folder is used, changed or deleted.
 */
class AtomicFileTest {
  @TempDir Path temp;

  @AfterEach
  void noHook() {
    AtomicFile.privateFolderMade = null;
    AtomicFile.privateFolderKeyed = null;
    AtomicFile.privateFolderEmptied = null;
    AtomicFile.temporaryFileMade = null;
  }

  /** Renames {@code from} over {@code to}, as another user who may write to the folder can. */
  private static void renameOver(Path from, Path to) {
    try {
      Files.move(from, to, StandardCopyOption.REPLACE_EXISTING, StandardCopyOption.ATOMIC_MOVE);
    } catch (IOException e) {
      throw new UncheckedIOException(e);
    }
  }

  /** An empty folder of this user's that no one else may enter: all but the same folder. */
  private Path privateFolder(Path parent) throws IOException {
    return Files.createDirectory(parent.resolve("other"),
        PosixFilePermissions.asFileAttribute(PosixFilePermissions.fromString("rwx------")));
  }

  @Test
  void aPrivateFolderSwappedForAnotherOfTheUsersOwnOnceItsKeyIsTakenIsNotUsed() throws Exception {
    assumeTrue(Platform.posix(), Platform.POSIX_ONLY);
    Path out = Files.createDirectory(temp.resolve("out"));
    Path file = Files.write(out.resolve("now.txt"), "old".getBytes(StandardCharsets.UTF_8));
    Path other = privateFolder(out);
    List<Path> swapped = new ArrayList<>();
    AtomicFile.privateFolderKeyed = made -> {
      renameOver(other, made);
      swapped.add(made);
    };
    IOException refused =
        assertThrows(IOException.class, () -> AtomicFile.write(file, "Band - Song"));
    assertTrue(refused.getMessage().contains("was replaced"), refused::toString);
    assertEquals("old", Files.readString(file));
    assertEquals(1, swapped.size());
    try (DirectoryStream<Path> entries = Files.newDirectoryStream(swapped.get(0))) {
      assertFalse(entries.iterator().hasNext(), "nothing was written into it");
    }
  }

  @Test
  void aPrivateFolderSwappedOnceItIsEmptiedIsLeftWhereItStands() throws Exception {
    assumeTrue(Platform.posix(), Platform.POSIX_ONLY);
    Path out = Files.createDirectory(temp.resolve("out"));
    Path file = Files.write(out.resolve("now.txt"), "old".getBytes(StandardCharsets.UTF_8));
    Path other = privateFolder(out);
    List<Path> swapped = new ArrayList<>();
    AtomicFile.privateFolderEmptied = made -> {
      renameOver(other, made);
      swapped.add(made);
    };
    AtomicFile.write(file, "Band - Song");
    assertEquals("Band - Song", Files.readString(file));
    assertEquals(1, swapped.size());
    assertTrue(Files.isDirectory(swapped.get(0), LinkOption.NOFOLLOW_LINKS),
        "the folder that stands there now was deleted");
  }

  @Test
  void aTemporaryFileSwappedBeforeAFailedRenameIsLeftWhereItStands() throws Exception {
    assumeTrue(Platform.posix(), Platform.POSIX_ONLY);
    Path out = Files.createDirectory(temp.resolve("out"));
    Path file = out.resolve("now.txt");
    Path planted = Files.write(out.resolve("planted"), "theirs".getBytes(StandardCharsets.UTF_8));
    List<Path> swapped = new ArrayList<>();
    AtomicFile.temporaryFileMade = name -> {
      Path temporary = out.resolve(name.toString());
      renameOver(planted, temporary);
      swapped.add(temporary);
      // FILE becomes a folder that is not empty, so that the rename fails.
      try {
        Files.createDirectories(file.resolve("inside"));
      } catch (IOException e) {
        throw new UncheckedIOException(e);
      }
    };
    assertThrows(IOException.class, () -> AtomicFile.write(file, "Band - Song"));
    assertEquals(1, swapped.size());
    assertEquals("theirs", Files.readString(swapped.get(0)), "the file there now was deleted");
  }

  static Stream<Arguments> replacements() {
    return Stream.of(Arguments.of("another user's empty folder", LocalUsers.ATTACKER, 0700, false),
        Arguments.of("an empty folder of this user's that others may write to", LocalUsers.ROOT,
            0777, false),
        Arguments.of(
            "an empty folder of this user's that its group may read", LocalUsers.ROOT, 0750, false),
        Arguments.of("a private folder of this user's holding a file of the name the tool uses",
            LocalUsers.ROOT, 0700, true));
  }

  @ParameterizedTest(name = "{0}")
  @MethodSource("replacements")
  void aPrivateFolderReplacedByAnotherIsNotUsed(String name, int owner, int mode, boolean full)
      throws Exception {
    LocalUsers.assumeRoot();
    Path out = LocalUsers.folder(temp.resolve("out"), LocalUsers.ROOT, 0777);
    // An existing FILE: its mode is set again, so it is written through a private folder.
    Path file = LocalUsers.file(out.resolve("now.txt"), LocalUsers.ROOT, 0666, "old");
    Path other = LocalUsers.folder(out.resolve("other"), owner, mode);
    if (full) {
      LocalUsers.file(other.resolve("new"), LocalUsers.ROOT, 0600, "the victim's");
    }
    List<Path> replaced = new ArrayList<>();
    AtomicFile.privateFolderMade = made -> {
      try {
        Files.move(other, made, StandardCopyOption.ATOMIC_MOVE);
        replaced.add(made);
      } catch (IOException e) {
        throw new UncheckedIOException(e);
      }
    };
    IOException refused =
        assertThrows(IOException.class, () -> AtomicFile.write(file, "Band - Song"));
    assertTrue(refused.getMessage().contains("was replaced"), refused::toString);
    assertEquals(1, replaced.size());
    Path moved = replaced.get(0);
    assertEquals("old", new String(Files.readAllBytes(file), StandardCharsets.UTF_8));
    assertTrue(Files.isDirectory(moved, LinkOption.NOFOLLOW_LINKS), "the folder was deleted");
    assertEquals(owner, Files.getAttribute(moved, "unix:uid", LinkOption.NOFOLLOW_LINKS));
    List<String> inside = new ArrayList<>();
    try (DirectoryStream<Path> entries = Files.newDirectoryStream(moved)) {
      entries.forEach(entry -> inside.add(entry.getFileName().toString()));
    }
    if (full) {
      assertEquals(List.of("new"), inside);
      assertEquals("the victim's", Files.readString(moved.resolve("new")));
      assertEquals("rw-------",
          PosixFilePermissions.toString(Files.getPosixFilePermissions(moved.resolve("new"))));
    } else {
      assertEquals(List.of(), inside, "nothing was written into it");
    }
    // Without the replacement the same write goes through.
    AtomicFile.privateFolderMade = null;
    AtomicFile.write(file, "Band - Song");
    assertEquals("Band - Song", Files.readString(file));
    assertEquals("rw-rw-rw-", PosixFilePermissions.toString(Files.getPosixFilePermissions(file)));
  }
}
