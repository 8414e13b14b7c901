package melvarin.cli;

import java.io.UnsupportedEncodingException;
import java.net.URLDecoder;
import java.util.Arrays;
import java.util.Collections;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Map;
import java.util.regex.Pattern;

/**
 * The overlay page's query parameters, each once: its name, the values it takes and how a wrong
 * one is told. The server checks a page's request against this table, and hands the table to the
 * page's script (in {@code /overlay.js}), which applies only what it allows.
 */
enum PageParameter {
  /** The font size, in pixels. */
  SIZE("size", "[0-9]{1,3}", 8, 400, "a whole number of pixels from 8 to 400"),
  /** The text's colour: a #rgb form or a name. */
  COLOR("color",
      "#(?:[0-9a-fA-F]{3,4}|[0-9a-fA-F]{6}|[0-9a-fA-F]{8})|" + String.join("|", Names.COLORS), 0, 0,
      "#rgb, #rgba, #rrggbb, #rrggbbaa or one of " + String.join(", ", Names.COLORS)),
  /** Where the card stands. */
  ALIGN("align", "left|center|right", 0, 0, "left, center or right"),
  /** Whether a text wider than its box scrolls, or is cut with "…". */
  SCROLL("scroll", "on|off", 0, 0, "on or off");

  /** The colour names that {@code color} takes, beside the #rgb forms. */
  static final List<String> COLOR_NAMES = Collections.unmodifiableList(Arrays.asList(Names.COLORS));

  private static final class Names {
    static final String[] COLORS = {"white", "black", "silver", "gray", "red", "orange", "gold",
        "yellow", "lime", "green", "cyan", "blue", "navy", "purple", "magenta", "pink",
        "transparent"};
  }

  final String name;
  /** What a value must match, whole. */
  final String pattern;
  /** For a number, its least and greatest value; 0 and 0 for none. */
  final int min;
  final int max;
  /** What it takes, for the answer that refuses a value. */
  final String takes;
  private final Pattern compiled;

  PageParameter(String name, String pattern, int min, int max, String takes) {
    this.name = name;
    this.pattern = pattern;
    this.min = min;
    this.max = max;
    this.takes = takes;
    this.compiled = Pattern.compile(pattern);
  }

  boolean accepts(String value) {
    if (!compiled.matcher(value).matches()) {
      return false;
    }
    return min == max || (Integer.parseInt(value) >= min && Integer.parseInt(value) <= max);
  }

  /**
   * Checks a page's query: each parameter of the table at most once and with a value it takes.
   * Others are ignored.
   *
   * @return what is wrong, or null
   */
  static String check(String rawQuery) {
    if (rawQuery == null || rawQuery.isEmpty()) {
      return null;
    }
    Map<String, String> given = new LinkedHashMap<>();
    for (String pair : rawQuery.split("&", -1)) {
      int equals = pair.indexOf('=');
      String name = decode(equals < 0 ? pair : pair.substring(0, equals));
      String value = equals < 0 ? "" : decode(pair.substring(equals + 1));
      if (name == null || value == null) {
        return "The query is not well-formed.";
      }
      if (given.put(name, value) != null && named(name) != null) {
        return "The parameter " + name + " is given twice.";
      }
    }
    for (PageParameter parameter : values()) {
      String value = given.get(parameter.name);
      if (value != null && !parameter.accepts(value)) {
        return parameter.name + ": " + parameter.takes + ".";
      }
    }
    return null;
  }

  static PageParameter named(String name) {
    for (PageParameter parameter : values()) {
      if (parameter.name.equals(name)) {
        return parameter;
      }
    }
    return null;
  }

  /**
   * The table as a JSON object for the page's script: each name with its {@code pattern} (a
   * regular expression that the whole value must match, as JavaScript reads it too) and, for a
   * number, its {@code min} and {@code max}.
   */
  static String json() {
    StringBuilder out = new StringBuilder("{");
    for (PageParameter parameter : values()) {
      if (out.length() > 1) {
        out.append(',');
      }
      Json.string(out, parameter.name).append(":{");
      Json.member(out, "pattern", "^(?:" + parameter.pattern + ")$");
      if (parameter.min != parameter.max) {
        out.append(",\"min\":").append(parameter.min).append(",\"max\":").append(parameter.max);
      }
      out.append('}');
    }
    return out.append('}').toString();
  }

  private static String decode(String text) {
    try {
      return URLDecoder.decode(text, "UTF-8");
    } catch (IllegalArgumentException | UnsupportedEncodingException e) {
      return null;
    }
  }
}
