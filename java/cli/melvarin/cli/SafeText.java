package melvarin.cli;

/**
 * Makes the player's strings safe to print on a terminal or to put in a text file: each control
 * character (C0, DEL, C1) and each bidirectional override or isolate (U+202A to U+202E, U+2066
 * to U+2069) becomes U+FFFD, so that a track's title can neither send escape sequences nor forge
 * lines nor reorder the text around it. Everything else is kept as it is.
 */
final class SafeText {
  /** What each unsafe character becomes. */
  static final char REPLACEMENT = '\uFFFD';

  private SafeText() {}

  /** Whether {@code c} is replaced. */
  static boolean isUnsafe(char c) {
    return c < 0x20 || (c >= 0x7F && c <= 0x9F) || (c >= 0x202A && c <= 0x202E)
        || (c >= 0x2066 && c <= 0x2069);
  }

  /**
   * {@code text} with each unsafe character replaced by {@link #REPLACEMENT}; the same string
   * when it has none.
   */
  static String clean(String text) {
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
