package melvarin.cli.overlay;

import java.io.UnsupportedEncodingException;
import java.net.URLDecoder;
import java.util.Arrays;
import java.util.Collections;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Locale;
import java.util.Map;
import java.util.regex.Pattern;
import melvarin.cli.text.Json;

/**
 * The overlay page's query parameters, each once: its name, the values it takes, how a wrong one
 * is told, and what it does to the page. The server checks a page's request against this table,
 * and hands the table to the page's script (in {@code /overlay.js}), which applies each row's
 * effects and only values the row allows.
 */
enum PageParameter {
  /** The font size, in pixels. */
  SIZE("size", "40", "[0-9]{1,3}", 8, 400, "a whole number of pixels from 8 to 400",
      Effect.withUnit(Element.CARD, "font-size", "px")),
  /** The text's colour: a #rgb form or a name. */
  COLOR("color", "white",
      "#(?:[0-9a-fA-F]{3,4}|[0-9a-fA-F]{6}|[0-9a-fA-F]{8})|" + String.join("|", Names.COLORS), 0, 0,
      "#rgb, #rgba, #rrggbb, #rrggbbaa or one of " + String.join(", ", Names.COLORS),
      Effect.asGiven(Element.CARD, "color")),
  /** Where the card stands. */
  ALIGN("align", "left", "left|center|right", 0, 0, "left, center or right",
      Effect.through(Element.OVERLAY, "justify-content", "left", "flex-start", "center", "center",
          "right", "flex-end"),
      Effect.asGiven(Element.OVERLAY, "text-align")),
  /**
   * Whether a text wider than its box scrolls, or is cut with "…". Not a style: the script's
   * marquee reads it by name.
   */
  SCROLL("scroll", "on", "on|off", 0, 0, "on or off"),
  /**
   * Whether the card starts with its note (♫), for a template that brings its own. Not a style:
   * the script takes the note out of the page.
   */
  NOTE("note", "on", "on|off", 0, 0, "on or off");

  /** The page's elements that a parameter can style, by their id in {@code index.html}. */
  enum Element {
    /** The box around the note and the text. */
    CARD("card"),
    /** The whole width of the page, in which the card stands. */
    OVERLAY("overlay");

    final String id;

    Element(String id) {
      this.id = id;
    }
  }

  /**
   * One style property that a parameter sets on one element: to the value as given, to the
   * number with a unit after it, or to what a map gives for the value.
   */
  static final class Effect {
    final Element element;
    /** A CSS property name, as {@code style.setProperty} takes it. */
    final String property;
    /** What follows the number, or null. */
    final String unit;
    /** The property's value for each of the parameter's values, or null. */
    final Map<String, String> map;

    private Effect(Element element, String property, String unit, Map<String, String> map) {
      this.element = element;
      this.property = property;
      this.unit = unit;
      this.map = map;
    }

    static Effect asGiven(Element element, String property) {
      return new Effect(element, property, null, null);
    }

    static Effect withUnit(Element element, String property, String unit) {
      return new Effect(element, property, unit, null);
    }

    /** {@code pairs}: a value of the parameter, then the property's value for it, and so on. */
    static Effect through(Element element, String property, String... pairs) {
      Map<String, String> map = new LinkedHashMap<>();
      for (int i = 0; i < pairs.length; i += 2) {
        map.put(pairs[i], pairs[i + 1]);
      }
      return new Effect(element, property, null, Collections.unmodifiableMap(map));
    }
  }

  private static final class Names {
    static final String[] COLORS = {"white", "black", "silver", "gray", "red", "orange", "gold",
        "yellow", "lime", "green", "cyan", "blue", "navy", "purple", "magenta", "pink",
        "transparent"};
  }

  final String name;
  /**
   * What the built-in look shows without the parameter, for the setup page's controls (a style
   * sheet of {@code --css} may differ): the setup page leaves a parameter out of the address
   * while it has this value.
   */
  final String shown;
  /** What a value must match, whole. */
  final String pattern;
  /** For a number, its least and greatest value; 0 and 0 for none. */
  final int min;
  final int max;
  /** What it takes, for the answer that refuses a value. */
  final String takes;
  /** What a value does to the page, in this order; none for a behaviour of the script. */
  final List<Effect> effects;
  private final Pattern compiled;

  PageParameter(String name, String shown, String pattern, int min, int max, String takes,
      Effect... effects) {
    this.name = name;
    this.shown = shown;
    this.pattern = pattern;
    this.min = min;
    this.max = max;
    this.takes = takes;
    this.effects = Collections.unmodifiableList(Arrays.asList(effects));
    this.compiled = Pattern.compile(pattern);
  }

  boolean accepts(String value) {
    if (!compiled.matcher(value).matches()) {
      return false;
    }
    return min == max || (Integer.parseInt(value) >= min && Integer.parseInt(value) <= max);
  }

  /** A name of the page's query that is no parameter of the table: the page's token. */
  static final String TOKEN = "token";

  /**
   * Checks a page's query: each parameter of the table at most once and with a value it takes,
   * and no name that looks like a misspelt one ({@code Size}, {@code colour}). A name far from
   * every parameter's is left alone: another program's (a cache-busting {@code v=2}, say).
   *
   * @return what is wrong, with the fix where one is likely, or null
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
      if (named(name) == null && !name.equals(TOKEN)) {
        PageParameter nearest = nearest(name);
        if (nearest != null) {
          return "The page has no parameter " + name.replaceAll("[^\\x20-\\x7e]", "?")
              + ": did you mean " + nearest.name + "? (Its parameters: " + names() + ".)";
        }
      }
    }
    for (PageParameter parameter : values()) {
      String value = given.get(parameter.name);
      if (value != null && !parameter.accepts(value)) {
        return parameter.name + ": " + parameter.takes + "." + hint(parameter, value);
      }
    }
    return null;
  }

  /**
   * The likely cause of a refused value, or "". A {@code #} written as is ends the part of the
   * address that the browser sends: {@code &color=#ffe9a8} reaches the server as {@code color=},
   * and whatever followed it never does.
   */
  private static String hint(PageParameter parameter, String value) {
    String fix = " Write # as %23 in the address: a # ends what the browser sends, so that "
        + "nothing after it reaches the server";
    if (value.isEmpty()) {
      return " It arrived empty." + fix + (parameter == COLOR ? " (color=%23ffe9a8)." : ".");
    }
    if (parameter == COLOR && value.matches("[0-9a-fA-F]{3,4}|[0-9a-fA-F]{6}|[0-9a-fA-F]{8}")) {
      return " A colour in digits starts with #, written %23: color=%23" + value + ".";
    }
    return "";
  }

  /** The parameters' names, in the table's order. */
  static String names() {
    StringBuilder text = new StringBuilder();
    for (PageParameter parameter : values()) {
      text.append(text.length() > 0 ? ", " : "").append(parameter.name);
    }
    return text.toString();
  }

  /**
   * The parameter whose name {@code name} most likely misspells: the same but for case, or within
   * one edit (a letter added, left out, changed, or two swapped) of a name of four letters or
   * fewer, two of a longer one; or null.
   */
  static PageParameter nearest(String name) {
    String lower = name.toLowerCase(Locale.ROOT);
    PageParameter best = null;
    int bestDistance = Integer.MAX_VALUE;
    for (PageParameter parameter : values()) {
      int distance = distance(lower, parameter.name);
      int allowed = parameter.name.length() <= 4 ? 1 : 2;
      if (distance <= allowed && distance < bestDistance) {
        best = parameter;
        bestDistance = distance;
      }
    }
    return best;
  }

  /** The edits from {@code a} to {@code b}: letters added, left out, changed, or two swapped. */
  private static int distance(String a, String b) {
    int[][] d = new int[a.length() + 1][b.length() + 1];
    for (int i = 0; i <= a.length(); i++) {
      d[i][0] = i;
    }
    for (int j = 0; j <= b.length(); j++) {
      d[0][j] = j;
    }
    for (int i = 1; i <= a.length(); i++) {
      for (int j = 1; j <= b.length(); j++) {
        int cost = a.charAt(i - 1) == b.charAt(j - 1) ? 0 : 1;
        d[i][j] = Math.min(Math.min(d[i - 1][j] + 1, d[i][j - 1] + 1), d[i - 1][j - 1] + cost);
        if (i > 1 && j > 1 && a.charAt(i - 1) == b.charAt(j - 2)
            && a.charAt(i - 2) == b.charAt(j - 1)) {
          d[i][j] = Math.min(d[i][j], d[i - 2][j - 2] + 1);
        }
      }
    }
    return d[a.length()][b.length()];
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
   * regular expression that the whole value must match, as JavaScript reads it too), its {@code
   * default} (what the built-in look shows without it) and what it {@code takes} in words, for the
   * setup page, for a number its {@code min} and {@code max}, and its {@code effects}: for each,
   * the {@code element}'s id,
   * the CSS {@code property} and either a {@code unit} after the number or a {@code map} from the
   * parameter's values to the property's, or neither for the value as given.
   */
  static String json() {
    StringBuilder out = new StringBuilder("{");
    for (PageParameter parameter : values()) {
      if (out.length() > 1) {
        out.append(',');
      }
      Json.string(out, parameter.name).append(":{");
      Json.member(out, "pattern", "^(?:" + parameter.pattern + ")$").append(',');
      Json.member(out, "default", parameter.shown).append(',');
      Json.member(out, "takes", parameter.takes);
      if (parameter.min != parameter.max) {
        out.append(",\"min\":").append(parameter.min).append(",\"max\":").append(parameter.max);
      }
      out.append(",\"effects\":[");
      String between = "";
      for (Effect effect : parameter.effects) {
        out.append(between).append('{');
        between = ",";
        Json.member(out, "element", effect.element.id).append(',');
        Json.member(out, "property", effect.property);
        if (effect.unit != null) {
          Json.member(out.append(','), "unit", effect.unit);
        }
        if (effect.map != null) {
          out.append(",\"map\":{");
          String comma = "";
          for (Map.Entry<String, String> entry : effect.map.entrySet()) {
            Json.member(out.append(comma), entry.getKey(), entry.getValue());
            comma = ",";
          }
          out.append('}');
        }
        out.append('}');
      }
      out.append("]}");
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
