package melvarin.cli.files;

import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.LinkOption;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.nio.file.attribute.BasicFileAttributes;
import java.util.ArrayList;
import java.util.List;
import java.util.Map;
import java.util.function.Supplier;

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

  /**
   * The default file as the usage text names it, by the first base of {@link
   * #defaultFile(boolean, Map, String)}: {@code %APPDATA%\melvarin\overlay-token} on Windows,
   * {@code ~/.config/melvarin/overlay-token} elsewhere.
   */
  public static String defaultFileAsNamed(boolean windows) {
    return windows ? "%APPDATA%\\" + FOLDER + "\\" + FILE : "~/.config/" + FOLDER + "/" + FILE;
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
    PrivateFiles rules = isWindows() ? new PrivateFiles.ByAccessList() : new PrivateFiles.ByMode();
    if (makeFolder && !Files.exists(folder, LinkOption.NOFOLLOW_LINKS)) {
      rules.makeFolder(folder);
    }
    folder = rules.checkFolder(folder);
    Path real = folder.resolve(absolute.getFileName());
    BasicFileAttributes present = FileRules.attributes(real);
    if (present != null) {
      // Whatever happens next, a file that fails is not used, nor replaced.
      rules.checkFile(file, real, present);
    }
    if (present == null || renew) {
      String token = fresh.get();
      rules.write(folder, real, (token + "\n").getBytes(StandardCharsets.UTF_8), present != null);
    }
    BasicFileAttributes attributes = FileRules.attributes(real);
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
}
