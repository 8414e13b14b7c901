package melvarin.cli.files;

import static org.junit.jupiter.api.Assertions.assertEquals;

import java.io.IOException;
import java.nio.file.Path;
import java.util.stream.Stream;
import melvarin.LoaderRules;
import melvarin.LocalUsers;
import melvarin.cli.text.SafeText;
import melvarin.internal.UnsafeText;
import org.junit.jupiter.api.io.TempDir;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.Arguments;
import org.junit.jupiter.params.provider.CsvSource;
import org.junit.jupiter.params.provider.MethodSource;

/**
 * The rules that the library and the tool share, each as one table that both are held to: which
 * folders others may change (the loader above its cache, the tool on the way to its files), and
 * which characters are never printed as they are (the library's main, the tool's output).
 */
class SharedRulesTest {
  @TempDir Path temp;

  static Stream<Arguments> folders() {
    return Stream.of(Arguments.of("root's, 755", LocalUsers.ROOT, 0755, null),
        Arguments.of("root's, 700", LocalUsers.ROOT, 0700, null),
        Arguments.of(
            "root's, writable by all with the sticky bit, as /tmp", LocalUsers.ROOT, 01777, null),
        Arguments.of("root's, writable by all", LocalUsers.ROOT, 0777,
            "may be changed by other users (mode 777)"),
        Arguments.of("root's, writable by its group", LocalUsers.ROOT, 0770,
            "may be changed by other users (mode 770)"),
        Arguments.of("root's, writable by others but not its group", LocalUsers.ROOT, 0702,
            "may be changed by other users (mode 702)"),
        Arguments.of(
            "root's, writable by its group with the sticky bit", LocalUsers.ROOT, 01770, null),
        Arguments.of("another user's, 755", LocalUsers.ATTACKER, 0755,
            "belongs to another user (uid " + LocalUsers.ATTACKER + ")"),
        Arguments.of("another user's, 700", LocalUsers.ATTACKER, 0700,
            "belongs to another user (uid " + LocalUsers.ATTACKER + ")"),
        Arguments.of("another user's, with the sticky bit", LocalUsers.ATTACKER, 01777,
            "belongs to another user (uid " + LocalUsers.ATTACKER + ")"));
  }

  /** Run as root: "this user" is root, and the attacker another user. */
  @ParameterizedTest(name = "a folder {0}")
  @MethodSource("folders")
  void theLoaderAndTheToolJudgeAFolderOnTheWayAlike(
      String name, int owner, int mode, String refusal) throws IOException {
    LocalUsers.assumeRoot();
    Path folder = LocalUsers.folder(temp.resolve("folder"), owner, mode);
    Path inside = LocalUsers.folder(folder.resolve("inside"), LocalUsers.ROOT, 0700);
    String expected = refusal == null ? null : folder.toRealPath() + " " + refusal;
    assertEquals(expected, LoaderRules.chainRefusal(inside), "the loader's cache folder");
    String tool;
    try {
      SafeFolder.resolve(inside, false);
      tool = null;
    } catch (IOException e) {
      tool = e.getMessage();
    }
    assertEquals(expected, tool, "the tool's folder");
  }

  @ParameterizedTest(name = "U+{0}: unsafe {1}")
  @CsvSource({
      "0000, true",
      "0009, true",
      "000A, true",
      "001B, true",
      "001F, true",
      "0020, false",
      "007E, false",
      "007F, true",
      "0080, true",
      "009F, true",
      "00A0, false",
      "2028, false",
      "2029, false",
      "2029, false",
      "202A, true",
      "202E, true",
      "202F, false",
      "2065, false",
      "2066, true",
      "2069, true",
      "206A, false",
      "FFFD, false",
      "D83C, false",
  })
  void
  theLibraryAndTheToolReplaceTheSameCharacters(String hex, boolean unsafe) {
    char c = (char) Integer.parseInt(hex, 16);
    String text = "a" + c + "b";
    String cleaned = unsafe ? "a\uFFFDb" : text;
    assertEquals(cleaned, UnsafeText.clean(text), "the library's main");
    assertEquals(cleaned, SafeText.clean(text), "the tool");
    assertEquals(unsafe, SafeText.isUnsafe(c), "the tool's test of one character");
  }
}
