package melvarin.cli;

import java.util.ArrayList;
import java.util.List;
import melvarin.Track;

/**
 * A format for a track, such as {@code "{artist} - {title}"}: the placeholders {@code {artist}},
 * {@code {title}} and {@code {album}} stand for the track's strings, made safe by {@link
 * SafeText}, {@code {{} for a literal {@code {}, and everything else (the user's own text) stands
 * for itself.
 */
final class Template {
  /** The format of the tool's line, the file's text and the page's, unless told otherwise. */
  static final String DEFAULT_FORMAT = "{artist} - {title}";

  private enum Field { ARTIST, TITLE, ALBUM }

  /** Literal text (a String) and fields, in order. */
  private final List<Object> parts;

  private Template(List<Object> parts) {
    this.parts = parts;
  }

  /**
   * Reads a template.
   *
   * @throws IllegalArgumentException naming the unknown or unterminated placeholder
   */
  static Template parse(String text) {
    List<Object> parts = new ArrayList<>();
    StringBuilder literal = new StringBuilder();
    int i = 0;
    while (i < text.length()) {
      char c = text.charAt(i);
      if (c != '{') {
        literal.append(c);
        i++;
        continue;
      }
      if (i + 1 < text.length() && text.charAt(i + 1) == '{') {
        literal.append('{');
        i += 2;
        continue;
      }
      int end = text.indexOf('}', i);
      if (end < 0) {
        throw new IllegalArgumentException(
            "unterminated placeholder " + text.substring(i) + " (write {{ for a literal {)");
      }
      String name = text.substring(i + 1, end);
      Field field;
      switch (name) {
        case "artist":
          field = Field.ARTIST;
          break;
        case "title":
          field = Field.TITLE;
          break;
        case "album":
          field = Field.ALBUM;
          break;
        default:
          throw new IllegalArgumentException("unknown placeholder {" + name
              + "} (known: {artist}, {title}, {album}; write {{ for a literal {)");
      }
      if (literal.length() > 0) {
        parts.add(literal.toString());
        literal.setLength(0);
      }
      parts.add(field);
      i = end + 1;
    }
    if (literal.length() > 0) {
      parts.add(literal.toString());
    }
    return new Template(parts);
  }

  String format(Track track) {
    StringBuilder out = new StringBuilder();
    for (Object part : parts) {
      if (part == Field.ARTIST) {
        out.append(SafeText.clean(track.artist()));
      } else if (part == Field.TITLE) {
        out.append(SafeText.clean(track.title()));
      } else if (part == Field.ALBUM) {
        out.append(SafeText.clean(track.album()));
      } else {
        out.append((String) part);
      }
    }
    return out.toString();
  }
}
