package melvarin.cli.command;

import java.io.BufferedOutputStream;
import java.io.Console;
import java.io.FileDescriptor;
import java.io.FileOutputStream;
import java.io.PrintStream;
import java.io.UnsupportedEncodingException;
import java.lang.reflect.Method;

/**
 * The tool's standard output. A pipe or a file gets UTF-8, whatever the platform's encoding: on
 * Windows the Java runtime would otherwise write the ANSI code page (Cp1252 on an English
 * Windows), in which a Japanese or Cyrillic title, or an emoji, becomes {@code ?}. A terminal (a
 * console window on Windows) gets what the runtime chose for it ({@code stdout.encoding}: the
 * console's code page on Windows), since that is what it shows; characters that the code page
 * lacks show as {@code ?}, and {@code chcp 65001} makes it UTF-8. Standard error stays as the
 * runtime makes it: its lines are for the person at the console.
 */
public final class StandardOutput {
  private StandardOutput() {}

  /** The stream that the tool prints its lines to. */
  public static PrintStream open() {
    if (isTerminal()) {
      return System.out;
    }
    try {
      return new PrintStream(
          new BufferedOutputStream(new FileOutputStream(FileDescriptor.out), 8192), true, "UTF-8");
    } catch (UnsupportedEncodingException e) {
      throw new AssertionError("every Java runtime has UTF-8", e);
    }
  }

  /**
   * Whether standard input and output are a terminal. Before JDK 22 a console exists only then;
   * from JDK 22 on, one may exist for redirected streams too, and {@code Console.isTerminal()}
   * tells.
   */
  static boolean isTerminal() {
    Console console = System.console();
    if (console == null) {
      return false;
    }
    Method isTerminal;
    try {
      isTerminal = Console.class.getMethod("isTerminal");
    } catch (NoSuchMethodException e) {
      return true;
    }
    try {
      return Boolean.TRUE.equals(isTerminal.invoke(console));
    } catch (ReflectiveOperationException | RuntimeException e) {
      return true;
    }
  }
}
