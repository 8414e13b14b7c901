package melvarin.cli.command;

import java.lang.invoke.MethodHandle;
import java.lang.reflect.Array;
import java.lang.reflect.Method;
import java.nio.charset.Charset;
import java.nio.charset.CharsetEncoder;
import java.nio.charset.StandardCharsets;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.Optional;

/**
 * The tool's arguments as they were typed, on Windows. The Java launcher hands a program its
 * arguments through the ANSI code page (Cp1252 on an English Windows), so that an emoji or a
 * Chinese name reaches {@code main} as {@code ?}. Windows keeps the command line in UTF-16: on
 * JDK 22 and later, where {@code java.lang.foreign} can call the system, it is read with {@code
 * GetCommandLineW}, and its last arguments are taken for the tool's only when they are the
 * launcher's arguments, position by position:
 *
 * <ul>
 *   <li>the line is split twice, by the launcher's rules (its own splitter, applied to the line as
 *       the launcher saw it: through the ANSI code page, each character it cannot show made a
 *       {@code ?}) and by Windows' rules ({@code CommandLineToArgvW}'s, applied to the UTF-16
 *       line); the two rules differ, on {@code ""} inside quotes and on backslashes;
 *   <li>both splits must give the same number of arguments, each UTF-16 argument put through the
 *       code page must be exactly the launcher's argument at its place, and the launcher's split
 *       must end with the arguments that {@code main} received.
 * </ul>
 *
 * Anything else (the splitters disagree, the launcher expanded a wildcard or an argument file,
 * Windows fitted a character to a look-alike, the VM was started by another program) keeps the
 * launcher's arguments: a UTF-16 argument is taken only where it stands for the same argument.
 *
 * <p>It calls the system only where native access is enabled for the tool (as {@code java -jar}
 * does, by the manifest's {@code Enable-Native-Access}), so that it never makes the VM warn. The
 * classes of {@code java.lang.foreign} are reached by reflection: the tool's classes stay Java 8
 * bytecode.
 */
public final class WindowsCommandLine {
  private WindowsCommandLine() {}

  /** The tool's arguments, as typed where that can be told, else {@code args} itself. */
  public static String[] args(String[] args) {
    if (!System.getProperty("os.name", "").startsWith("Windows") || feature() < 22) {
      return args;
    }
    String line;
    Charset codePage;
    try {
      line = read();
      codePage = Charset.forName(System.getProperty("sun.jnu.encoding", ""));
    } catch (Throwable e) {
      // No UTF-16 command line to be had here: the launcher's arguments, as they are.
      return args;
    }
    String[] typed = line == null ? null : match(args, line, codePage);
    return typed != null ? typed : args;
  }

  /** The runtime's feature version, from its class file version: 8 for 52.0, 25 for 69.0. */
  static int feature() {
    try {
      return (int) Double.parseDouble(System.getProperty("java.class.version", "52.0")) - 44;
    } catch (NumberFormatException e) {
      return 8;
    }
  }

  /**
   * The last {@code args.length} arguments of the UTF-16 {@code line}, split by Windows' rules,
   * when they are {@code args} as typed (see the class), or null.
   */
  static String[] match(String[] args, String line, Charset codePage) {
    String[] launcher = launcherSplit(throughCodePage(line, codePage));
    String[] wide = windowsSplit(line);
    if (launcher.length != wide.length || launcher.length < args.length) {
      return null;
    }
    for (int i = 0; i < wide.length; i++) {
      if (!throughCodePage(wide[i], codePage).equals(launcher[i])) {
        return null;
      }
    }
    int first = launcher.length - args.length;
    for (int i = 0; i < args.length; i++) {
      if (!args[i].equals(launcher[first + i])) {
        return null;
      }
    }
    return Arrays.copyOfRange(wide, first, wide.length);
  }

  /**
   * {@code text} as the launcher receives it through {@code codePage}: each UTF-16 unit that the
   * code page cannot hold (each half of a surrogate pair too) becomes {@code ?}.
   */
  static String throughCodePage(String text, Charset codePage) {
    CharsetEncoder encoder = codePage.newEncoder();
    StringBuilder out = new StringBuilder(text.length());
    for (int i = 0; i < text.length(); i++) {
      char c = text.charAt(i);
      if (c < 0x80) {
        out.append(c);
      } else if (Character.isSurrogate(c) || !encoder.canEncode(c)) {
        out.append('?');
      } else {
        out.append(new String(String.valueOf(c).getBytes(codePage), codePage));
      }
    }
    return out.toString();
  }

  /**
   * A command line split by the Java launcher's rules (as it splits the ANSI line on Windows):
   * spaces and tabs separate arguments outside quotes; a quote opens or closes quoting, and a
   * quote that follows a quote with quoting closed is a literal quote (so {@code ""} inside quotes
   * closes them, and a third quote is kept and opens them again); backslashes are literal except
   * before a quote, where each pair is one backslash and an odd one makes the quote literal. The
   * program's name is split by the same rules.
   */
  static String[] launcherSplit(String line) {
    List<String> args = new ArrayList<>();
    int at = 0;
    int n = line.length();
    while (at < n) {
      StringBuilder arg = new StringBuilder();
      int quotes = 0;
      int slashes = 0;
      char prev = 0;
      boolean separator = false;
      boolean done = false;
      while (at < n && !done) {
        char c = line.charAt(at);
        if (c == '"') {
          if (separator) {
            done = true;
          } else {
            if (prev == '\\') {
              appendTimes(arg, '\\', slashes / 2);
              if (slashes % 2 == 1) {
                arg.append('"');
              } else {
                quotes++;
              }
            } else if (prev == '"' && quotes % 2 == 0) {
              quotes++;
              arg.append('"');
            } else if (quotes == 0) {
              quotes++;
            } else {
              quotes--;
            }
            slashes = 0;
          }
        } else if (c == '\\') {
          if (separator) {
            done = true;
          } else {
            slashes++;
          }
        } else if (c == ' ' || c == '\t') {
          if (prev == '\\') {
            appendTimes(arg, '\\', slashes);
          }
          if (quotes % 2 == 1) {
            arg.append(c);
          } else {
            separator = true;
          }
          slashes = 0;
        } else if (separator) {
          done = true;
        } else {
          if (prev == '\\') {
            appendTimes(arg, '\\', slashes);
          }
          arg.append(c);
          slashes = 0;
        }
        if (!done) {
          prev = c;
          at++;
        }
      }
      if (prev == '\\') {
        appendTimes(arg, '\\', slashes);
      }
      args.add(arg.toString());
    }
    return args.toArray(new String[0]);
  }

  /**
   * A command line split by Windows' rules ({@code CommandLineToArgvW}'s): the program's name runs
   * to the next quote if it starts with one, else to the first space or tab, with no backslash
   * rule; after it, spaces and tabs separate arguments outside quotes; {@code 2n} backslashes
   * before a quote are {@code n} backslashes and the quote opens or closes quoting, {@code 2n+1}
   * are {@code n} and a literal quote; other backslashes are literal; inside quotes, {@code ""}
   * is a literal quote and closes quoting.
   */
  static String[] windowsSplit(String line) {
    List<String> args = new ArrayList<>();
    int n = line.length();
    int at = 0;
    StringBuilder name = new StringBuilder();
    if (at < n && line.charAt(at) == '"') {
      at++;
      while (at < n && line.charAt(at) != '"') {
        name.append(line.charAt(at++));
      }
      if (at < n) {
        at++;
      }
    } else {
      while (at < n && line.charAt(at) != ' ' && line.charAt(at) != '\t') {
        name.append(line.charAt(at++));
      }
    }
    args.add(name.toString());
    while (true) {
      while (at < n && (line.charAt(at) == ' ' || line.charAt(at) == '\t')) {
        at++;
      }
      if (at >= n) {
        break;
      }
      StringBuilder arg = new StringBuilder();
      boolean quoted = false;
      while (at < n) {
        char c = line.charAt(at);
        if (!quoted && (c == ' ' || c == '\t')) {
          break;
        }
        if (c == '\\') {
          int slashes = 0;
          while (at < n && line.charAt(at) == '\\') {
            slashes++;
            at++;
          }
          if (at < n && line.charAt(at) == '"') {
            appendTimes(arg, '\\', slashes / 2);
            if (slashes % 2 == 1) {
              arg.append('"');
              at++;
            }
          } else {
            appendTimes(arg, '\\', slashes);
          }
        } else if (c == '"') {
          at++;
          if (quoted && at < n && line.charAt(at) == '"') {
            arg.append('"');
            at++;
          }
          quoted = !quoted;
        } else {
          arg.append(c);
          at++;
        }
      }
      args.add(arg.toString());
    }
    return args.toArray(new String[0]);
  }

  private static void appendTimes(StringBuilder to, char c, int times) {
    for (int i = 0; i < times; i++) {
      to.append(c);
    }
  }

  /** The process's command line, in UTF-16, from {@code GetCommandLineW}; null without access. */
  private static String read() throws Throwable {
    Object module = Class.class.getMethod("getModule").invoke(WindowsCommandLine.class);
    if (!Boolean.TRUE.equals(
            Class.forName("java.lang.Module").getMethod("isNativeAccessEnabled").invoke(module))) {
      return null;
    }
    Class<?> linkerClass = Class.forName("java.lang.foreign.Linker");
    Class<?> lookupClass = Class.forName("java.lang.foreign.SymbolLookup");
    Class<?> arenaClass = Class.forName("java.lang.foreign.Arena");
    Class<?> segmentClass = Class.forName("java.lang.foreign.MemorySegment");
    Class<?> descriptorClass = Class.forName("java.lang.foreign.FunctionDescriptor");
    Class<?> layoutClass = Class.forName("java.lang.foreign.MemoryLayout");
    Class<?> valueLayoutClass = Class.forName("java.lang.foreign.ValueLayout");
    Class<?> optionClass = Class.forName("java.lang.foreign.Linker$Option");
    Object address = valueLayoutClass.getField("ADDRESS").get(null);
    Object linker = linkerClass.getMethod("nativeLinker").invoke(null);
    Method libraryLookup = lookupClass.getMethod("libraryLookup", String.class, arenaClass);
    Method find = lookupClass.getMethod("find", String.class);
    Method of =
        descriptorClass.getMethod("of", layoutClass, Array.newInstance(layoutClass, 0).getClass());
    Method downcall = linkerClass.getMethod("downcallHandle", segmentClass, descriptorClass,
        Array.newInstance(optionClass, 0).getClass());
    Method reinterpret = segmentClass.getMethod("reinterpret", long.class);
    Method getString = segmentClass.getMethod("getString", long.class, Charset.class);
    Object noOptions = Array.newInstance(optionClass, 0);

    Object arena = arenaClass.getMethod("ofConfined").invoke(null);
    try {
      Object kernel32 = libraryLookup.invoke(null, "kernel32", arena);
      MethodHandle getCommandLine = (MethodHandle) downcall.invoke(linker,
          ((Optional<?>) find.invoke(kernel32, "GetCommandLineW")).get(),
          of.invoke(null, address, layouts(layoutClass)), noOptions);
      Object line = getCommandLine.invokeWithArguments();
      if ((Long) segmentClass.getMethod("address").invoke(line) == 0) {
        return null;
      }
      // The process's own line, which lives as long as the process.
      Object text = reinterpret.invoke(line, Long.MAX_VALUE);
      return (String) getString.invoke(text, 0L, StandardCharsets.UTF_16LE);
    } finally {
      arenaClass.getMethod("close").invoke(arena);
    }
  }

  /** An array of memory layouts, for {@code FunctionDescriptor.of}. */
  private static Object layouts(Class<?> layoutClass, Object... layouts) {
    Object array = Array.newInstance(layoutClass, layouts.length);
    for (int i = 0; i < layouts.length; i++) {
      Array.set(array, i, layouts[i]);
    }
    return array;
  }
}
