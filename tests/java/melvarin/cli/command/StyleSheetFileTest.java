package melvarin.cli.command;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static org.junit.jupiter.api.Assumptions.assumeTrue;

import java.io.ByteArrayOutputStream;
import java.io.PrintStream;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.attribute.FileTime;
import java.util.ArrayList;
import java.util.List;
import melvarin.Platform;
import melvarin.cli.overlay.OverlaySettings;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;

/**
 * The style sheet of {@code --css}, read again when it changes, with the same rules as at start:
 * a version that cannot be read or is refused is told once and the last good one stays.
 */
class StyleSheetFileTest {
  @TempDir Path temp;

  private static byte[] utf8(String text) {
    return text.getBytes(StandardCharsets.UTF_8);
  }

  private static String text(byte[] bytes) {
    return new String(bytes, StandardCharsets.UTF_8);
  }

  /** Writes {@code text} with a modification time of its own, as a save some time later has. */
  private static void save(Path file, String text, long second) throws Exception {
    Files.write(file, utf8(text));
    Files.setLastModifiedTime(file, FileTime.fromMillis(1_700_000_000_000L + second * 1000));
  }

  @Test
  void aChangedSheetIsReadAgainAndABadVersionKeepsTheLastGoodOne() throws Exception {
    Path css = temp.resolve("overlay.css");
    save(css, ".card { color: red; }", 0);
    ByteArrayOutputStream err = new ByteArrayOutputStream();
    List<String> versions = new ArrayList<>();
    StyleSheetFile sheet = StyleSheetFile.open(
        css, new PrintStream(err, true, "UTF-8"), bytes -> versions.add(text(bytes)));
    assertEquals(".card { color: red; }", text(sheet.first));

    sheet.look();
    sheet.look();
    assertEquals(List.of(), versions, "no change, no read");

    save(css, ".card { color: lime; }", 1);
    sheet.look();
    sheet.look();
    assertEquals(List.of(".card { color: lime; }"), versions, "read once per change");

    // The same size, another time: a change too.
    save(css, ".card { color: gold; }", 2);
    sheet.look();
    assertEquals(List.of(".card { color: lime; }", ".card { color: gold; }"), versions);

    // Too large, as at start: refused, told once, the last good one stays.
    Files.write(css, new byte[OverlaySettings.MAX_CSS_BYTES + 1]);
    sheet.look();
    sheet.look();
    assertEquals(2, versions.size(), versions::toString);
    String told = err.toString("UTF-8");
    assertEquals(1, told.split("\n", -1).length - 1, told);
    assertTrue(told.startsWith("melvarin: --css: cannot read " + css + " again: "), told);
    assertTrue(told.contains("keeps the style sheet it has"), told);

    // Gone a moment (an editor's save): told once; back, it is read.
    Files.delete(css);
    sheet.look();
    sheet.look();
    save(css, ".card { color: cyan; }", 3);
    sheet.look();
    assertEquals(".card { color: cyan; }", versions.get(versions.size() - 1));
    assertEquals(3, versions.size(), versions::toString);
    assertEquals(2, err.toString("UTF-8").split("\n", -1).length - 1, err::toString);
  }

  @Test
  void aLinkPutInItsPlaceIsRefusedAsAtStart() throws Exception {
    assumeTrue(Platform.posix(), Platform.POSIX_ONLY);
    Path css = temp.resolve("overlay.css");
    save(css, ".card { color: red; }", 0);
    Path elsewhere = temp.resolve("elsewhere.css");
    save(elsewhere, ".card { color: black; }", 5);
    ByteArrayOutputStream err = new ByteArrayOutputStream();
    List<String> versions = new ArrayList<>();
    StyleSheetFile sheet = StyleSheetFile.open(
        css, new PrintStream(err, true, "UTF-8"), bytes -> versions.add(text(bytes)));
    Files.delete(css);
    Files.createSymbolicLink(css, elsewhere);
    sheet.look();
    sheet.look();
    assertEquals(List.of(), versions, "a link is never followed");
    assertEquals(1, err.toString("UTF-8").split("\n", -1).length - 1, err::toString);
  }
}
