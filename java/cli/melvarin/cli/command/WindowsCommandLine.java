package melvarin.cli.command;

import java.lang.invoke.MethodHandle;
import java.lang.reflect.Array;
import java.lang.reflect.Method;
import java.nio.charset.Charset;
import java.nio.charset.StandardCharsets;
import java.util.Arrays;
import java.util.Optional;

/**
 * The tool's arguments as they were typed, on Windows. The Java launcher hands a program its
 * arguments through the ANSI code page (Cp1252 on an English Windows), so that an emoji or a
 * Chinese name reaches {@code main} as {@code ?}. Windows keeps the command line in UTF-16: on
 * JDK 22 and later, where {@code java.lang.foreign} can call the system, it is read with {@code
 * GetCommandLineW} and split by Windows' own rules ({@code CommandLineToArgvW}, as the C runtime
 * splits it for {@code wmain}), and its last arguments are taken for the tool's when they are the
 * same arguments: the same number of them, each one equal to the launcher's where the launcher's
 * has no {@code ?}, and with the same text around its {@code ?}s where it has. Anything else (the
 * launcher expanded a wildcard, the VM was started by another program or through an argument
 * file) keeps the launcher's arguments.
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
    String[] wide;
    try {
      wide = read();
    } catch (Throwable e) {
      // No UTF-16 command line to be had here: the launcher's arguments, as they are.
      return args;
    }
    String[] typed = match(args, wide);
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
   * The last {@code args.length} of {@code wide} when they are {@code args} as typed (see the
   * class), or null.
   */
  static String[] match(String[] args, String[] wide) {
    if (wide == null || wide.length < args.length) {
      return null;
    }
    String[] tail = Arrays.copyOfRange(wide, wide.length - args.length, wide.length);
    for (int i = 0; i < args.length; i++) {
      String ansi = args[i];
      String typed = tail[i];
      int first = ansi.indexOf('?');
      if (first < 0) {
        if (!ansi.equals(typed)) {
          return null;
        }
        continue;
      }
      int last = ansi.lastIndexOf('?');
      String before = ansi.substring(0, first);
      String after = ansi.substring(last + 1);
      if (!typed.startsWith(before) || !typed.endsWith(after)
          || typed.length() < before.length() + after.length()) {
        return null;
      }
    }
    return tail;
  }

  /** The process's command line, split by {@code CommandLineToArgvW}; null when it fails. */
  private static String[] read() throws Throwable {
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
    Class<?> addressLayoutClass = Class.forName("java.lang.foreign.AddressLayout");
    Class<?> intLayoutClass = Class.forName("java.lang.foreign.ValueLayout$OfInt");
    Class<?> optionClass = Class.forName("java.lang.foreign.Linker$Option");
    Object address = valueLayoutClass.getField("ADDRESS").get(null);
    Object javaInt = valueLayoutClass.getField("JAVA_INT").get(null);
    Object linker = linkerClass.getMethod("nativeLinker").invoke(null);
    Method libraryLookup = lookupClass.getMethod("libraryLookup", String.class, arenaClass);
    Method find = lookupClass.getMethod("find", String.class);
    Method of =
        descriptorClass.getMethod("of", layoutClass, Array.newInstance(layoutClass, 0).getClass());
    Method downcall = linkerClass.getMethod("downcallHandle", segmentClass, descriptorClass,
        Array.newInstance(optionClass, 0).getClass());
    Method reinterpret = segmentClass.getMethod("reinterpret", long.class);
    Method getAtIndex = segmentClass.getMethod("getAtIndex", addressLayoutClass, long.class);
    Method getInt = segmentClass.getMethod("get", intLayoutClass, long.class);
    Method getString = segmentClass.getMethod("getString", long.class, Charset.class);
    Object noOptions = Array.newInstance(optionClass, 0);

    Object arena = arenaClass.getMethod("ofConfined").invoke(null);
    try {
      Object kernel32 = libraryLookup.invoke(null, "kernel32", arena);
      Object shell32 = libraryLookup.invoke(null, "shell32", arena);
      MethodHandle getCommandLine = (MethodHandle) downcall.invoke(linker,
          ((Optional<?>) find.invoke(kernel32, "GetCommandLineW")).get(),
          of.invoke(null, address, layouts(layoutClass)), noOptions);
      MethodHandle toArgv = (MethodHandle) downcall.invoke(linker,
          ((Optional<?>) find.invoke(shell32, "CommandLineToArgvW")).get(),
          of.invoke(null, address, layouts(layoutClass, address, address)), noOptions);
      MethodHandle localFree = (MethodHandle) downcall.invoke(linker,
          ((Optional<?>) find.invoke(kernel32, "LocalFree")).get(),
          of.invoke(null, address, layouts(layoutClass, address)), noOptions);
      Object line = getCommandLine.invokeWithArguments();
      Object count = arenaClass.getMethod("allocate", layoutClass).invoke(arena, javaInt);
      Object argv = toArgv.invokeWithArguments(line, count);
      if ((Long) segmentClass.getMethod("address").invoke(argv) == 0) {
        return null;
      }
      try {
        int n = (Integer) getInt.invoke(count, javaInt, 0L);
        Object pointers = reinterpret.invoke(argv, 8L * n);
        String[] wide = new String[n];
        for (int i = 0; i < n; i++) {
          Object pointer = getAtIndex.invoke(pointers, address, (long) i);
          Object text = reinterpret.invoke(pointer, Long.MAX_VALUE);
          wide[i] = (String) getString.invoke(text, 0L, StandardCharsets.UTF_16LE);
        }
        return wide;
      } finally {
        localFree.invokeWithArguments(argv);
      }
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
