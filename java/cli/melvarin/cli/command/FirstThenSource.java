package melvarin.cli.command;

import java.util.function.Supplier;
import melvarin.Reading;

/**
 * The readings of a mode that follows the player: the one the tool took at its start, then the
 * source's. Before each look it runs what the mode does at every look (a write to retry).
 */
final class FirstThenSource implements Supplier<Reading> {
  private final Supplier<Reading> source;
  private final Runnable beforeEachLook;
  /** The reading taken at the start, until the first look hands it on. */
  private Reading pending;

  FirstThenSource(Reading first, Supplier<Reading> source, Runnable beforeEachLook) {
    this.pending = first;
    this.source = source;
    this.beforeEachLook = beforeEachLook;
  }

  @Override
  public Reading get() {
    beforeEachLook.run();
    Reading reading = pending;
    if (reading == null) {
      return source.get();
    }
    pending = null;
    return reading;
  }
}
