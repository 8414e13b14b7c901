package melvarin;

import java.io.IOException;
import java.nio.file.Files;
import java.nio.file.LinkOption;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;
import java.util.regex.Pattern;

/**
 * The per-start folders that earlier starts left under the temporary base, where a copy that a
 * VM loaded cannot be deleted at its exit (Windows): which ones a later start removes.
 */
final class StartFolders {
  private StartFolders() {}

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
  static void removeEarlier(Path base, FileSystemRules rules) {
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
}
