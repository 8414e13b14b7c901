package melvarin.cli.command;

import static org.junit.jupiter.api.Assertions.assertEquals;

import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.util.List;
import java.util.Set;
import java.util.TreeSet;
import java.util.regex.Matcher;
import java.util.regex.Pattern;
import org.junit.jupiter.api.Test;

/**
 * The reference of the options and exit statuses in docs/cli.md, held against the usage text
 * that {@code --help} prints: every option and every exit status of the one has a row in the
 * other.
 */
class UsageReferenceTest {
  private static final Pattern OPTION = Pattern.compile("--[a-z][a-z-]*");

  private static List<String> reference() throws IOException {
    Path docs = Paths.get(System.getProperty("melvarin.source"), "docs", "cli.md");
    return Files.readAllLines(docs, StandardCharsets.UTF_8);
  }

  /** The first cells of the rows of the table whose head is {@code head}. */
  private static List<String> firstCells(List<String> lines, String head) {
    int at = lines.indexOf(head);
    if (at < 0) {
      throw new AssertionError("docs/cli.md has no table headed " + head);
    }
    List<String> cells = new java.util.ArrayList<>();
    for (int i = at + 2; i < lines.size() && lines.get(i).startsWith("|"); i++) {
      String row = lines.get(i);
      cells.add(row.substring(1, row.indexOf('|', 1)).trim());
    }
    return cells;
  }

  private static Set<String> options(String text) {
    Set<String> names = new TreeSet<>();
    for (Matcher name = OPTION.matcher(text); name.find();) names.add(name.group());
    return names;
  }

  @Test
  void everyOptionOfTheUsageTextHasARowAndEveryRowIsAnOption() throws IOException {
    Set<String> usage = new TreeSet<>();
    // "  --watch, --follow   keep running ...": an option's line starts with its names, two
    // spaces in; the help's lines that follow start further in.
    Pattern names = Pattern.compile("^  (--[a-z-]+(?:, --[a-z-]+)*)");
    for (String line : CommandLine.USAGE.split("\n")) {
      Matcher synopsis = names.matcher(line);
      if (synopsis.find()) {
        usage.addAll(options(synopsis.group(1)));
      }
    }
    Set<String> documented = new TreeSet<>();
    for (String cell : firstCells(reference(), "| Option | Does |"))
      documented.addAll(options(cell));
    assertEquals(usage, documented, "the options of --help and of docs/cli.md's table");
  }

  @Test
  void everyExitStatusOfTheUsageTextHasARowAndEveryRowIsOne() throws IOException {
    String usage = CommandLine.USAGE.substring(CommandLine.USAGE.indexOf("Exit status:"));
    Set<Integer> listed = new TreeSet<>();
    for (Matcher code = Pattern.compile("(?:: |, )([0-9]+) ").matcher(usage.replace('\n', ' '));
         code.find();) {
      listed.add(Integer.parseInt(code.group(1)));
    }
    Set<Integer> documented = new TreeSet<>();
    for (String cell : firstCells(reference(), "| Exit status | Means |")) {
      documented.add(Integer.parseInt(cell));
    }
    Set<Integer> statuses = new TreeSet<>();
    for (ExitStatus status : ExitStatus.values()) statuses.add(status.code);
    assertEquals(statuses, listed, "the usage text lists every exit status");
    assertEquals(listed, documented, "the exit statuses of --help and of docs/cli.md's table");
  }
}
