package melvarin.bench;

import java.util.Arrays;

/**
 * Before anything is timed: every measure available in this VM returns the same strings as the
 * export's expected ones, on every block the stand-in player can publish for it — none at all, a
 * block too small, the timed blocks and a block whose strings are cut. Prints {@code checked
 * BLOCK MEASURE...} per block and exits with status 1 at the first difference.
 */
public final class PeerCheck {
  private PeerCheck() {}

  private static void checkAll(String block, String[] expected, boolean withFloors) {
    StringBuilder checked = new StringBuilder("checked ").append(block);
    for (Measure measure : Measure.values()) {
      if (measure.available() && (withFloors || !measure.floor)) {
        measure.expect(block, expected);
        checked.append(' ').append(measure.label);
      }
    }
    System.out.println(checked);
  }

  public static void main(String[] args) throws Exception {
    checkAll("no-player", null, true);
    try (Player tooSmall = new Player(Arrays.asList("--too-small"))) {
      checkAll("too-small", new String[3], false);
    }
    for (Blocks.Block block : Blocks.ALL) {
      try (Player publishing = new Player(block.playerArguments)) {
        checkAll(block.name, block.expected, block.timed);
      }
    }
  }
}
