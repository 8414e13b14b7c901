package melvarin.cli.text;

import melvarin.Reading;
import melvarin.Track;

/**
 * The tool's JSON: a reading as an object, and string literals. Writes JSON text: string literals
 * escaped as RFC 8259 requires and, beyond that, with every character that could act on a terminal
 * or reorder text escaped as <code>&#92;uXXXX</code>: the C0 controls, DEL, the C1 controls, the
 * line and paragraph separators (U+2028, U+2029) and the bidirectional embeddings, overrides and
 * isolates (U+202A to U+202E, U+2066 to U+2069). A JSON parser still reads the exact string. A lone
 * surrogate, which no UTF-8 text can hold, becomes U+FFFD.
 */
public final class Json {
  private static final char[] HEX = "0123456789abcdef".toCharArray();

  private Json() {}

  /**
   * A reading as one line of JSON: {@code {"state":"playing","artist":"…","title":"…",
   * "album":"…"}}, {@code {"state":"not_running"}} or {@code {"state":"unreadable"}}. The strings
   * are the track's, escaped as JSON requires; control characters, DEL, the C1 controls, U+2028,
   * U+2029 and the bidirectional controls (U+202A to U+202E, U+2066 to U+2069) are written as
   * <code>&#92;uXXXX</code> escapes, so the text never moves a terminal's cursor or reorders what
   * follows, while a JSON parser reads the exact strings. A lone surrogate, which UTF-8 cannot
   * encode, becomes U+FFFD. No newline ends it.
   *
   * @param reading the reading
   * @return the JSON text, which holds no line break
   */
  public static String of(Reading reading) {
    return reading(new StringBuilder(), reading, null, null).toString();
  }

  /**
   * The same object with one more string member, {@code name} with {@code value}, after the
   * reading's own: an event of the overlay's stream holds the track as the page shows it.
   */
  public static String of(Reading reading, String name, String value) {
    return reading(new StringBuilder(), reading, name, value).toString();
  }

  /** Appends {@code text} to {@code out} as a JSON string literal, with its quotes. */
  public static StringBuilder string(StringBuilder out, String text) {
    out.append('"');
    int length = text.length();
    for (int i = 0; i < length; i++) {
      char c = text.charAt(i);
      if (c == '"' || c == '\\') {
        out.append('\\').append(c);
      } else if (needsEscape(c)) {
        out.append("\\u")
            .append(HEX[c >> 12])
            .append(HEX[(c >> 8) & 0xF])
            .append(HEX[(c >> 4) & 0xF])
            .append(HEX[c & 0xF]);
      } else if (Character.isHighSurrogate(c)) {
        if (i + 1 < length && Character.isLowSurrogate(text.charAt(i + 1))) {
          out.append(c).append(text.charAt(++i));
        } else {
          out.append('\uFFFD');
        }
      } else if (Character.isLowSurrogate(c)) {
        out.append('\uFFFD');
      } else {
        out.append(c);
      }
    }
    return out.append('"');
  }

  // What the tool's text output replaces, and the line and paragraph separators, which some
  // JavaScript parsers take for line ends.
  private static boolean needsEscape(char c) {
    return SafeText.isUnsafe(c) || c == '\u2028' || c == '\u2029';
  }

  /** Appends {@code "name":} and the string literal of {@code value}. */
  public static StringBuilder member(StringBuilder out, String name, String value) {
    return string(string(out, name).append(':'), value);
  }

  /**
   * The JSON object of a reading: {@code {"state":"playing","artist":…,"title":…,"album":…}},
   * {@code {"state":"not_running"}} or {@code {"state":"unreadable"}}; with the member {@code
   * name} last unless it is null.
   */
  private static StringBuilder reading(
      StringBuilder out, Reading reading, String name, String value) {
    out.append('{');
    switch (reading.outcome()) {
      case PLAYING:
        Track track = reading.track().get();
        member(out, "state", "playing").append(',');
        member(out, "artist", track.artist()).append(',');
        member(out, "title", track.title()).append(',');
        member(out, "album", track.album());
        break;
      case UNREADABLE:
        member(out, "state", "unreadable");
        break;
      default:
        member(out, "state", "not_running");
        break;
    }
    if (name != null) {
      member(out.append(','), name, value);
    }
    return out.append('}');
  }
}
