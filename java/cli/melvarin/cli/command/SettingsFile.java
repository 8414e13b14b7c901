package melvarin.cli.command;

import java.io.IOException;
import java.nio.charset.CharacterCodingException;
import java.nio.charset.CodingErrorAction;
import java.nio.charset.StandardCharsets;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.util.ArrayList;
import java.util.List;
import melvarin.cli.files.SafeFolder;

/**
 * {@code --settings FILE}: the tool's options in a UTF-8 text file, one a line, so that every
 * character reaches the tool whole whatever the console, the code page or the Java runtime
 * (the Java launcher on Windows hands a program its command line through the ANSI code page,
 * in which an emoji becomes {@code ??}). A line holds an option and, after a space or an
 * {@code =}, its value, exactly as written to the line's end (no quotes: they would be part of
 * the value); {@code --placeholder=} gives an empty one, and spaces alone after an option are
 * no value. Blank lines and lines starting with
 * {@code #} are skipped, a byte order mark is ignored, and lines may end in CR LF. The file's
 * options stand where {@code --settings FILE} stands, so that options after it override it.
 *
 * <p>The file is read as the tool reads {@code --css}: a regular file of this user's, not a link,
 * in a folder that no one else can change ({@link SafeFolder#readOwnFile}).
 */
final class SettingsFile {
  static final int MAX_BYTES = 64 * 1024;

  private SettingsFile() {}

  /**
   * {@code args} with each {@code --settings FILE} (or {@code --settings=FILE}) replaced by the
   * file's options.
   *
   * @throws IllegalArgumentException naming the file and what is wrong with it
   */
  static String[] expand(String[] args) {
    List<String> expanded = new ArrayList<>();
    for (int i = 0; i < args.length; i++) {
      String name;
      if (args[i].equals("--settings")) {
        if (i + 1 == args.length) {
          throw new IllegalArgumentException("--settings needs a value");
        }
        name = args[++i];
      } else if (args[i].startsWith("--settings=")) {
        name = args[i].substring("--settings=".length());
      } else {
        expanded.add(args[i]);
        continue;
      }
      expanded.addAll(read(name));
    }
    return expanded.toArray(new String[0]);
  }

  private static List<String> read(String name) {
    if (name.isEmpty()) {
      throw new IllegalArgumentException("--settings: the file name is empty");
    }
    Path file;
    byte[] bytes;
    try {
      file = Paths.get(name);
      bytes = SafeFolder.readOwnFile(file, MAX_BYTES);
    } catch (IOException | RuntimeException e) {
      throw new IllegalArgumentException("--settings: cannot read " + name + ": " + e.getMessage());
    }
    String text;
    try {
      text = StandardCharsets.UTF_8.newDecoder()
                 .onMalformedInput(CodingErrorAction.REPORT)
                 .onUnmappableCharacter(CodingErrorAction.REPORT)
                 .decode(java.nio.ByteBuffer.wrap(bytes))
                 .toString();
    } catch (CharacterCodingException e) {
      throw new IllegalArgumentException("--settings: " + name
          + " is not UTF-8 text (save it as UTF-8: in Notepad, Save as, Encoding: UTF-8)");
    }
    return options(name, text);
  }

  /** The options of a settings file's text. */
  static List<String> options(String name, String text) {
    if (text.startsWith("\uFEFF")) {
      text = text.substring(1);
    }
    List<String> options = new ArrayList<>();
    String[] lines = text.split("\n", -1);
    for (int i = 0; i < lines.length; i++) {
      String line = lines[i];
      if (line.endsWith("\r")) {
        line = line.substring(0, line.length() - 1);
      }
      int start = 0;
      while (start < line.length() && (line.charAt(start) == ' ' || line.charAt(start) == '\t')) {
        start++;
      }
      line = line.substring(start);
      if (line.trim().isEmpty() || line.startsWith("#")) {
        continue;
      }
      String where = "--settings: " + name + ", line " + (i + 1) + ": ";
      if (!line.startsWith("--")) {
        throw new IllegalArgumentException(where + "not an option (they start with --): " + line);
      }
      int space = line.indexOf(' ');
      int equals = line.indexOf('=');
      int end = space < 0 ? equals : equals < 0 ? space : Math.min(space, equals);
      String option = end < 0 ? line : line.substring(0, end);
      if (option.equals("--settings")) {
        throw new IllegalArgumentException(where + "a settings file cannot name another");
      }
      String value = end < 0 ? null : line.substring(end + 1);
      if (value != null && end == space && value.trim().isEmpty()) {
        value = null; // spaces after an option without a value, as editors leave them
      }
      options.add(value == null ? option : option + "=" + value);
    }
    return options;
  }
}
