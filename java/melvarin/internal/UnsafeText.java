package melvarin.internal;

/**
 * The characters of the player's strings that are never printed as they are: each control
 * character (C0, DEL, C1) and each bidirectional override or isolate (U+202A to U+202E, U+2066 to
 * U+2069) becomes U+FFFD, so that a track's title can neither send escape sequences to a terminal
 * nor forge lines nor reorder the text around it. The library's {@code main} and the tool's output
 * both use this one definition. Internal: see the package.
 *
 * @hidden
 */
public final class UnsafeText {
  /** What each unsafe character becomes. */
  public static final char REPLACEMENT = '\uFFFD';

  private UnsafeText() {}

  /**
   * Whether {@code c} is replaced.
   *
   * @param c a UTF-16 unit
   * @return true for a control character or a bidirectional control
   */
  public static boolean isUnsafe(char c) {
    return c < 0x20 || (c >= 0x7F && c <= 0x9F) || (c >= 0x202A && c <= 0x202E)
        || (c >= 0x2066 && c <= 0x2069);
  }

  /**
   * {@code text} with each unsafe character replaced by {@link #REPLACEMENT}.
   *
   * @param text any text
   * @return the same string when it has none
   */
  public static String clean(String text) {
    int i = 0;
    while (i < text.length() && !isUnsafe(text.charAt(i))) i++;
    if (i == text.length()) {
      return text;
    }
    char[] chars = text.toCharArray();
    for (; i < chars.length; i++) {
      if (isUnsafe(chars[i])) {
        chars[i] = REPLACEMENT;
      }
    }
    return new String(chars);
  }
}
