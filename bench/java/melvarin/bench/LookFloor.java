package melvarin.bench;

import melvarin.AIMP;
import melvarin.Reading;

/**
 * The floor of the tool's CPU time while it follows the player: an idle Java VM whose one thread
 * makes the same looks, {@link AIMP#read()} every interval, and nothing else.
 *
 * <p>{@code LookFloor INTERVAL_MILLIS} prints {@code ready} after its first look and runs until
 * it is ended.
 */
public final class LookFloor {
  private LookFloor() {}

  public static void main(String[] args) throws InterruptedException {
    long interval = Long.parseLong(args[0]);
    int seen = 0;
    Reading last = AIMP.read();
    System.out.println("ready");
    System.out.flush();
    while (true) {
      Thread.sleep(interval);
      Reading now = AIMP.read();
      if (!now.equals(last)) {
        last = now;
        seen++;
      }
      if (seen < 0) {
        System.out.println(seen);
      }
    }
  }
}
