package melvarin.cli.text;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.nio.ByteBuffer;
import java.nio.CharBuffer;
import java.nio.charset.CharacterCodingException;
import java.nio.charset.CodingErrorAction;
import java.nio.charset.StandardCharsets;
import java.util.stream.Stream;
import melvarin.Reading;
import melvarin.Track;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.Arguments;
import org.junit.jupiter.params.provider.MethodSource;

/** {@link Json#of(Reading)}: its three shapes, and strings a terminal or a parser could trip on. */
class ReadingJsonTest {
  @Test
  void theThreeShapes() {
    assertEquals("{\"state\":\"not_running\"}", Json.of(Reading.NOT_RUNNING));
    assertEquals("{\"state\":\"unreadable\"}", Json.of(Reading.UNREADABLE));
    assertEquals(
        "{\"state\":\"playing\",\"artist\":\"Band\",\"title\":\"Song\",\"album\":\"Best\"}",
        Json.of(Reading.playing(Track.of("Band", "Song", "Best"))));
    assertEquals("{\"state\":\"playing\",\"artist\":\"\",\"title\":\"\",\"album\":\"\"}",
        Json.of(Reading.playing(Track.of("", "", ""))));
  }

  static Stream<Arguments> strings() {
    return Stream.of(
        // Kept as they are: non-ASCII, emoji (a surrogate pair), '/', '<', '\'', U+FFFD.
        Arguments.of("non-ASCII", "Sigur R\u00F3s \u00C1g\u00E6tis \u65E5\u672C",
            "Sigur R\u00F3s \u00C1g\u00E6tis \u65E5\u672C"),
        Arguments.of("emoji", "\uD83C\uDFB5 \uD834\uDD1E", "\uD83C\uDFB5 \uD834\uDD1E"),
        Arguments.of("markup", "<img src=x onerror=alert(1)>/'", "<img src=x onerror=alert(1)>/'"),
        // What JSON requires.
        Arguments.of("quote and backslash", "a \"b\" \\c", "a \\\"b\\\" \\\\c"),
        Arguments.of("C0 controls", "\u0000\u0007\b\t\n\f\r\u001B[2J\u001F",
            "\\u0000\\u0007\\u0008\\u0009\\u000a\\u000c\\u000d\\u001b[2J\\u001f"),
        // Beyond it, so that a terminal never sees them raw.
        Arguments.of("DEL and C1 controls", "\u007F\u0080\u009B31m\u009F",
            "\\u007f\\u0080\\u009b31m\\u009f"),
        Arguments.of("line and paragraph separators", "a\u2028b\u2029c", "a\\u2028b\\u2029c"),
        Arguments.of("bidirectional controls",
            "\u202A\u202B\u202C\u202D\u202Eevil\u2066\u2067\u2068\u2069",
            "\\u202a\\u202b\\u202c\\u202d\\u202eevil\\u2066\\u2067\\u2068\\u2069"),
        Arguments.of("neighbours of the escaped ranges stay", "\u00A0\u2027\u202F\u2065\u206A",
            "\u00A0\u2027\u202F\u2065\u206A"),
        // Not representable in UTF-8: the replacement character.
        Arguments.of("lone high surrogate", "a\uD83Cb", "a\uFFFDb"),
        Arguments.of("lone low surrogate", "a\uDFB5b", "a\uFFFDb"),
        Arguments.of("high surrogate at the end", "end\uD83C", "end\uFFFD"),
        Arguments.of(
            "two high surrogates, then a pair", "\uD83C\uD83C\uDFB5", "\uFFFD\uD83C\uDFB5"));
  }

  @ParameterizedTest(name = "{0}")
  @MethodSource("strings")
  void eachStringIsEscapedAndReadsBack(String name, String raw, String escaped)
      throws CharacterCodingException {
    String json = Json.of(Reading.playing(Track.of(raw, "t", "a")));
    String prefix = "{\"state\":\"playing\",\"artist\":\"";
    assertEquals(prefix + escaped + "\",\"title\":\"t\",\"album\":\"a\"}", json);
    // Valid UTF-8 (no lone surrogate) and nothing a terminal acts on.
    StandardCharsets.UTF_8.newEncoder()
        .onMalformedInput(CodingErrorAction.REPORT)
        .onUnmappableCharacter(CodingErrorAction.REPORT)
        .encode(CharBuffer.wrap(json));
    assertTrue(json.chars().allMatch(c
                   -> c >= 0x20 && c != 0x7F && !(c >= 0x80 && c <= 0x9F)
                       && !(c >= 0x2028 && c <= 0x202E) && !(c >= 0x2066 && c <= 0x2069)),
        json);
    // A JSON parser reads the player's string back (a lone surrogate as U+FFFD).
    assertEquals(loneSurrogatesReplaced(raw), readString(json, prefix.length() - 1));
  }

  /**
   * {@code text} with each surrogate that is not half of a pair as U+FFFD (counted by hand: JDK
   * 11's regular expressions take a pair's low surrogate for a lone one in a lookbehind).
   */
  private static String loneSurrogatesReplaced(String text) {
    StringBuilder out = new StringBuilder(text.length());
    for (int i = 0; i < text.length(); i++) {
      char c = text.charAt(i);
      if (Character.isHighSurrogate(c) && i + 1 < text.length()
          && Character.isLowSurrogate(text.charAt(i + 1))) {
        out.append(c).append(text.charAt(++i));
      } else {
        out.append(Character.isSurrogate(c) ? '\uFFFD' : c);
      }
    }
    return out.toString();
  }

  @Test
  void everyCharacterReadsBack() {
    StringBuilder all = new StringBuilder();
    for (char c = 0; c < 0xD800; c++) {
      all.append(c);
    }
    String text = all.toString();
    String json = Json.of(Reading.playing(Track.of(text, text, text)));
    assertFalse(json.contains("\n"));
    assertEquals(text, readString(json, "{\"state\":\"playing\",\"artist\":".length()));
    byte[] utf8 = json.getBytes(StandardCharsets.UTF_8);
    assertEquals(json, StandardCharsets.UTF_8.decode(ByteBuffer.wrap(utf8)).toString());
  }

  /** A JSON string literal's value, starting at its opening quote: a reader of the test's own. */
  static String readString(String json, int quote) {
    assertEquals('"', json.charAt(quote), json);
    StringBuilder out = new StringBuilder();
    for (int i = quote + 1;; i++) {
      char c = json.charAt(i);
      if (c == '"') {
        return out.toString();
      }
      if (c != '\\') {
        out.append(c);
        continue;
      }
      char e = json.charAt(++i);
      switch (e) {
        case '"':
        case '\\':
        case '/':
          out.append(e);
          break;
        case 'b':
          out.append('\b');
          break;
        case 'f':
          out.append('\f');
          break;
        case 'n':
          out.append('\n');
          break;
        case 'r':
          out.append('\r');
          break;
        case 't':
          out.append('\t');
          break;
        case 'u':
          out.append((char) Integer.parseInt(json.substring(i + 1, i + 5), 16));
          i += 4;
          break;
        default:
          throw new AssertionError("not a JSON escape: \\" + e + " in " + json);
      }
    }
  }
}
