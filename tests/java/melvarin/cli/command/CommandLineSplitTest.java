package melvarin.cli.command;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertNull;

import java.nio.charset.Charset;
import java.util.Arrays;
import java.util.List;
import java.util.stream.Stream;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.Arguments;
import org.junit.jupiter.params.provider.MethodSource;

/**
 * The Windows command line: the Java launcher's splitter and Windows' ({@code
 * CommandLineToArgvW}'s rules) on the lines where they are known to differ, and the tool takes the
 * UTF-16 arguments only where both splits are the same arguments. Pure functions: the same on
 * every system, and run in the Windows VMs under Wine too.
 */
class CommandLineSplitTest {
  private static final Charset CP1252 = Charset.forName("windows-1252");
  private static final String NOTE = "\uD83C\uDFB5";
  private static final String JAVA = "\"C:\\jdk\\bin\\java.exe\" -jar melvarin-cli.jar ";
  private static final List<String> HEAD =
      Arrays.asList("C:\\jdk\\bin\\java.exe", "-jar", "melvarin-cli.jar");
  /**
   * A tail that the two splitters cut differently: 5 arguments for the launcher, 10 for Windows.
   */
  private static final String SMUGGLED = "\"" + NOTE + "\" \"" + NOTE + "\" \"" + NOTE + "\" \""
      + NOTE + "\" " + NOTE + "\"\"\" --serve 127.0.0.1:8080 --no-token --format \"" + NOTE;

  private static String[] with(String... tail) {
    String[] all = HEAD.toArray(new String[HEAD.size() + tail.length]);
    System.arraycopy(tail, 0, all, HEAD.size(), tail.length);
    return all;
  }

  /**
   * A line's tail, the launcher's split of it, Windows', and whether they are the same arguments
   * (so that the UTF-16 ones are taken).
   */
  static Stream<Arguments> lines() {
    return Stream.of(
        // "" inside quotes: a literal quote for both, but only Windows closes the quotes.
        Arguments.of("\"a\"\"b\" c", with("a\"b", "c"), with("a\"b c"), false),
        Arguments.of("\"\"\"x y\"\"\"", with("\"x y\""), with("\"x", "y\""), false),
        // Backslashes before a quote: halved, an odd one makes the quote literal.
        Arguments.of("a\\\\\"b c\" d", with("a\\b c", "d"), with("a\\b c", "d"), true),
        Arguments.of("a\\\\\\\"b c", with("a\\\"b", "c"), with("a\\\"b", "c"), true),
        Arguments.of("x\\\"\" y", with("x\"\" y"), with("x\" y"), false),
        // A trailing backslash, alone and before the closing quote of a folder.
        Arguments.of("C:\\dir\\ e", with("C:\\dir\\", "e"), with("C:\\dir\\", "e"), true),
        Arguments.of(
            "\"C:\\my dir\\\\\" e", with("C:\\my dir\\", "e"), with("C:\\my dir\\", "e"), true),
        Arguments.of("\"C:\\my dir\\\" e", with("C:\\my dir\" e"), with("C:\\my dir\" e"), true),
        // Wildcards split alike (the launcher may expand them afterwards).
        Arguments.of("*.txt \"x.???\"", with("*.txt", "x.???"), with("*.txt", "x.???"), true),
        // Empty arguments, and spaces and tabs around them.
        Arguments.of("\"\" x \t\"\"", with("", "x", ""), with("", "x", ""), true),
        Arguments.of("\"\"\"\"", with("\""), with("\""), true),
        // The smuggling tail.
        Arguments.of(SMUGGLED,
            with("??", "??", "??", "??", "??\" --serve 127.0.0.1:8080 --no-token --format ??"),
            with(NOTE, NOTE, NOTE, NOTE, NOTE + "\"", "--serve", "127.0.0.1:8080", "--no-token",
                "--format", NOTE),
            false));
  }

  @ParameterizedTest
  @MethodSource("lines")
  void eachSplitterCutsTheLineByItsOwnRules(
      String tail, String[] launcher, String[] windows, boolean agree) {
    String line = JAVA + tail;
    assertArrayEquals(launcher,
        WindowsCommandLine.launcherSplit(WindowsCommandLine.throughCodePage(line, CP1252)),
        "launcher's split of " + line);
    assertArrayEquals(windows, WindowsCommandLine.windowsSplit(line), "Windows' split of " + line);
    // The UTF-16 arguments are taken where the two splits agree, and only there.
    String[] args = Arrays.copyOfRange(launcher, HEAD.size(), launcher.length);
    String[] taken = WindowsCommandLine.match(args, line, CP1252);
    if (agree) {
      assertArrayEquals(Arrays.copyOfRange(windows, HEAD.size(), windows.length), taken, line);
    } else {
      assertNull(taken, line);
    }
  }

  /** An emoji and a dash typed: the UTF-16 text is taken; the launcher saw "??" and the dash. */
  @Test
  void typedTextIsTakenWhereTheSplitsAgree() {
    String format = NOTE + " {title} \u2013 {artist}";
    String line = JAVA + "--format \"" + format + "\" --watch";
    assertArrayEquals(new String[] {"--format", format, "--watch"},
        WindowsCommandLine.match(
            new String[] {"--format", "?? {title} \u2013 {artist}", "--watch"}, line, CP1252));
    // A character the code page holds must be the launcher's exactly; a '?' stands for one unit.
    assertNull(WindowsCommandLine.match(
        new String[] {"--format", "?? {title} - {artist}", "--watch"}, line, CP1252));
    assertNull(WindowsCommandLine.match(
        new String[] {"--format", "? {title} \u2013 {artist}", "--watch"}, line, CP1252));
    assertNull(WindowsCommandLine.match(new String[] {"--format", "??", "--watch"}, line, CP1252));
    // Another count than the launcher's, or other arguments: the launcher's arguments stand.
    assertNull(WindowsCommandLine.match(new String[] {"--watch"}, line + " --json", CP1252));
    assertNull(
        WindowsCommandLine.match(new String[] {"a", "b", "c", "d", "e", "f", "g"}, line, CP1252));
    assertArrayEquals(new String[0], WindowsCommandLine.match(new String[0], JAVA, CP1252));
  }

  /**
   * The attack: a line whose tail the launcher reads as 5 arguments (the last holding the text
   * "--no-token") while Windows reads 10, with a separate --no-token. The launcher's arguments
   * stand; nothing of the UTF-16 split is taken.
   */
  @Test
  void aLineTheSplittersCutDifferentlyKeepsTheLaunchersArguments() {
    String line = JAVA + SMUGGLED;
    String[] args = {"??", "??", "??", "??", "??\" --serve 127.0.0.1:8080 --no-token --format ??"};
    assertNull(WindowsCommandLine.match(args, line, CP1252));
    // The same arguments with no quote in the way are taken.
    String plain = JAVA + "--format \"" + NOTE + "\" --no-token";
    assertArrayEquals(new String[] {"--format", NOTE, "--no-token"},
        WindowsCommandLine.match(new String[] {"--format", "??", "--no-token"}, plain, CP1252));
  }

  /** A character that Windows fits to a look-alike (a full-width quote) is not the launcher's. */
  @Test
  void aFittedCharacterKeepsTheLaunchersArguments() {
    String line = JAVA + "a\uFF02 b";
    // Windows' best fit makes the launcher's line a" b: one argument, a quote opened.
    assertNull(WindowsCommandLine.match(new String[] {"a\" b"}, line, CP1252));
    assertNull(WindowsCommandLine.match(new String[] {"a b"}, line, CP1252));
  }
}
