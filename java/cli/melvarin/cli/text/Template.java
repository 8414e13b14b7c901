package melvarin.cli.text;

import java.util.ArrayList;
import java.util.List;
import java.util.function.Function;
import melvarin.Track;

/**
 * A format for a track, such as {@code "{artist} - {title}"}: the placeholders ({@link
 * Placeholder}: {@code {artist}}, {@code {title}}, {@code {album}}) stand for the track's strings,
 * made safe by {@link SafeText}, {@code {{} for a literal {@code {}, and everything else (the
 * user's own text) stands for itself. The usage text and the message for an unknown placeholder
 * name them from the one list.
 */
public final class Template {
  /** The format of the tool's line, the file's text and the page's, unless told otherwise. */
  public static final String DEFAULT_FORMAT = "{artist} - {title}";

  /** The placeholders, each with how it reads the track, in the order the usage text names them. */
  private enum Placeholder {
    ARTIST("artist", Track::artist),
    TITLE("title", Track::title),
    ALBUM("album", Track::album);

    /** What stands between the braces. */
    final String name;
    final Function<Track, String> reads;

    Placeholder(String name, Function<Track, String> reads) {
      this.name = name;
      this.reads = reads;
    }
  }

  /**
   * The placeholders as a list in words: {@code {artist}, {title}} and then {@code beforeLast}
   * and the last one.
   */
  public static String placeholders(String beforeLast) {
    StringBuilder text = new StringBuilder();
    Placeholder[] all = Placeholder.values();
    for (int i = 0; i < all.length; i++) {
      if (i > 0) {
        text.append(i == all.length - 1 ? beforeLast : ", ");
      }
      text.append('{').append(all[i].name).append('}');
    }
    return text.toString();
  }

  /** Literal text (a String) and placeholders, in order. */
  private final List<Object> parts;

  private Template(List<Object> parts) {
    this.parts = parts;
  }

  /**
   * Reads a template.
   *
   * @throws IllegalArgumentException naming the unknown or unterminated placeholder
   */
  public static Template parse(String text) {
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
      Placeholder placeholder = null;
      for (Placeholder known : Placeholder.values()) {
        if (known.name.equals(name)) {
          placeholder = known;
        }
      }
      if (placeholder == null) {
        throw new IllegalArgumentException("unknown placeholder {" + name
            + "} (known: " + placeholders(", ") + "; write {{ for a literal {)");
      }
      if (literal.length() > 0) {
        parts.add(literal.toString());
        literal.setLength(0);
      }
      parts.add(placeholder);
      i = end + 1;
    }
    if (literal.length() > 0) {
      parts.add(literal.toString());
    }
    return new Template(parts);
  }

  /**
   * Whether the template has placeholders and every one of them gives nothing but spaces for
   * {@code track} (artist and title empty under {@code {artist} - {title}}, say): then the tool
   * shows the track as when nothing plays (a blank line, FILE's placeholder, no card on the page),
   * not the template's own text alone, such as " - ". A template without placeholders always
   * shows.
   */
  public boolean fillsEmpty(Track track) {
    boolean any = false;
    for (Object part : parts) {
      if (part instanceof Placeholder) {
        any = true;
        if (!SafeText.clean(((Placeholder) part).reads.apply(track)).trim().isEmpty()) {
          return false;
        }
      }
    }
    return any;
  }

  /**
   * The track as the overlay's page shows it: as {@link #format} gives it, or "" when every
   * placeholder gives nothing but spaces ({@link #fillsEmpty}), so that the page shows no card
   * rather than the template's own text alone, such as " – ".
   */
  public String formatForPage(Track track) {
    return fillsEmpty(track) ? "" : format(track);
  }

  public String format(Track track) {
    StringBuilder out = new StringBuilder();
    for (Object part : parts) {
      if (part instanceof Placeholder) {
        out.append(SafeText.clean(((Placeholder) part).reads.apply(track)));
      } else {
        out.append((String) part);
      }
    }
    return out.toString();
  }
}
