package melvarin.cli;

import java.io.PrintStream;
import java.util.function.Supplier;
import melvarin.Reading;

/** The tool run in the test's own VM, for tests outside its package. */
public final class InProcess {
  private InProcess() {}

  /** {@link NowPlaying#run}: the tool with {@code args}, its readings from {@code source}. */
  public static int run(String[] args, PrintStream out, PrintStream err, Supplier<Reading> source) {
    return NowPlaying.run(args, out, err, source);
  }
}
