package melvarin.cli.text;

import melvarin.internal.UnsafeText;

/**
 * Makes the player's strings safe to print on a terminal or to put in a text file: each control
 * character (C0, DEL, C1) and each bidirectional override or isolate (U+202A to U+202E, U+2066
 * to U+2069) becomes U+FFFD, so that a track's title can neither send escape sequences nor forge
 * lines nor reorder the text around it. Everything else is kept as it is. The library's {@code
 * main} prints with the same definition ({@link UnsafeText}).
 */
public final class SafeText {
  private SafeText() {}

  /** Whether {@code c} is replaced. */
  public static boolean isUnsafe(char c) {
    return UnsafeText.isUnsafe(c);
  }

  /**
   * {@code text} with each unsafe character replaced by {@link UnsafeText#REPLACEMENT}; the same
   * string when it has none.
   */
  public static String clean(String text) {
    return UnsafeText.clean(text);
  }
}
