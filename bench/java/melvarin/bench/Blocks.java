package melvarin.bench;

import java.util.Arrays;
import java.util.List;

/** The blocks that the stand-in player publishes for the benchmark, with the strings expected. */
final class Blocks {
  private Blocks() {}

  /** One block: the player's arguments, and {artist, title, album} as read from it. */
  static final class Block {
    final String name;
    final boolean timed;
    final List<String> playerArguments;
    final String[] expected;

    Block(String name, boolean timed, List<String> playerArguments, String... expected) {
      this.name = name;
      this.timed = timed;
      this.playerArguments = playerArguments;
      this.expected = expected;
    }
  }

  static String repeated(String pattern, int units) {
    StringBuilder text = new StringBuilder();
    while (text.length() < units) {
      text.append(pattern);
    }
    return text.substring(0, units);
  }

  /** A track as the player commonly publishes it. */
  static final Block TYPICAL = new Block("typical", true,
      Arrays.asList("--album", "Best of 2019", "--artist", "Band", "--date", "2019", "--file",
          "C:\\Music\\Band\\Best of 2019\\07 - Song of the Night.mp3", "--genre", "Rock", "--title",
          "Song of the Night"),
      "Band", "Song of the Night", "Best of 2019");

  private static final String WORST_ALBUM = repeated("Album \u00e9\u4e2d ", 255);
  private static final String WORST_ARTIST = repeated("Artist \u00fc ", 255);
  private static final String WORST_TITLE = repeated("Title \u00e0\u4e16 ", 255);

  /**
   * The most a call copies: three strings of 255 units, and 215 units of skipped strings between
   * artist and title, so that the title ends on the block's last byte.
   */
  static final Block WORST = new Block("worst", true,
      Arrays.asList("--album", WORST_ALBUM, "--artist", WORST_ARTIST, "--date",
          repeated("2019", 15), "--file", repeated("C:\\Music\\", 190), "--genre",
          repeated("Rock", 10), "--title", WORST_TITLE),
      WORST_ARTIST, WORST_TITLE, WORST_ALBUM);

  private static final String CUT_ALBUM = repeated("a", 254) + "\ud83c\udfb5" + repeated("b", 40);

  /**
   * Checked, not timed: an album of 296 units whose cut at 255 would split a surrogate pair, so
   * that the high half is dropped too, and a title that runs past byte 2048.
   */
  static final Block CUT = new Block("cut", false,
      Arrays.asList("--album", CUT_ALBUM, "--artist", "Band", "--file", repeated("x", 600),
          "--title", repeated("T", 300)),
      "Band", repeated("T", (2048 - 88 - 2 * (296 + 4 + 600)) / 2), repeated("a", 254));

  static final List<Block> ALL = Arrays.asList(TYPICAL, WORST, CUT);

  static Block named(String name) {
    for (Block block : ALL) {
      if (block.name.equals(name)) {
        return block;
      }
    }
    throw new IllegalArgumentException("no block " + name);
  }
}
