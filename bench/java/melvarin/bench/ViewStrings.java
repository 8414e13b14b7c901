package melvarin.bench;

import com.sun.jna.Pointer;

/** The strings of a block read from a view through JNA, with the library's rules. */
final class ViewStrings {
  private static final long BLOCK_SIZE = 2048;
  private static final long MAX_UNITS = 255;
  private static final long STRINGS_START = 88;

  private ViewStrings() {}

  /**
   * {artist, title, album} of the block in the view: the six lengths read once each, the title
   * found past the five strings before it, every offset in 64 bits.
   */
  static String[] track(Pointer view) {
    long album = Integer.toUnsignedLong(view.getInt(40));
    long artist = Integer.toUnsignedLong(view.getInt(44));
    long skipped = Integer.toUnsignedLong(view.getInt(48)) + Integer.toUnsignedLong(view.getInt(52))
        + Integer.toUnsignedLong(view.getInt(56));
    long title = Integer.toUnsignedLong(view.getInt(60));
    long artistStart = STRINGS_START + 2 * album;
    long titleStart = artistStart + 2 * (artist + skipped);
    return new String[] {string(view, artistStart, artist), string(view, titleStart, title),
        string(view, STRINGS_START, album)};
  }

  /**
   * The string of `declared` UTF-16 units at byte `start` of the view: at most 255 units, nothing
   * past byte 2048, and no high surrogate left at the end by a cut.
   */
  static String string(Pointer view, long start, long declared) {
    long inView = start < BLOCK_SIZE ? (BLOCK_SIZE - start) / 2 : 0;
    int count = (int) Math.min(Math.min(declared, MAX_UNITS), inView);
    // JNA's char is the native wchar_t (four bytes here), so the UTF-16 units are read as shorts.
    short[] raw = count > 0 ? view.getShortArray(start, count) : new short[0];
    char[] units = new char[count];
    for (int i = 0; i < count; i++) {
      units[i] = (char) raw[i];
    }
    if (count < declared && count > 0 && Character.isHighSurrogate(units[count - 1])) {
      char[] shorter = new char[count - 1];
      System.arraycopy(units, 0, shorter, 0, count - 1);
      units = shorter;
    }
    return new String(units);
  }
}
