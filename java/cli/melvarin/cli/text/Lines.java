package melvarin.cli.text;

import java.util.ArrayList;
import java.util.List;

/** Text cut into lines, as the usage text and the help are. */
public final class Lines {
  private Lines() {}

  /**
   * {@code text} cut into lines of at most {@code width} characters between words (a longer word
   * takes a line of its own).
   */
  public static List<String> wrap(String text, int width) {
    List<String> lines = new ArrayList<>();
    StringBuilder line = new StringBuilder();
    for (String word : text.split(" ")) {
      if (line.length() > 0 && line.length() + 1 + word.length() > width) {
        lines.add(line.toString());
        line.setLength(0);
      }
      line.append(line.length() > 0 ? " " : "").append(word);
    }
    lines.add(line.toString());
    return lines;
  }
}
