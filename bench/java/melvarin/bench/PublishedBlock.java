package melvarin.bench;

import java.io.IOException;
import org.openjdk.jmh.annotations.Level;
import org.openjdk.jmh.annotations.Param;
import org.openjdk.jmh.annotations.Scope;
import org.openjdk.jmh.annotations.Setup;
import org.openjdk.jmh.annotations.State;
import org.openjdk.jmh.annotations.TearDown;

/**
 * The block the benchmarks read: the stand-in player publishes it for the whole trial (one fork
 * of one benchmark), and every measure of this VM is seen to return its strings before the first
 * warm-up call.
 */
@State(Scope.Benchmark)
public class PublishedBlock {
  @Param({"typical", "worst"}) public String block;

  private Player player;

  @Setup(Level.Trial)
  public void publish() throws IOException {
    Blocks.Block published = Blocks.named(block);
    player = new Player(published.playerArguments);
    for (Measure measure : Measure.values()) {
      if (measure.available()) {
        measure.expect(block, published.expected);
      }
    }
  }

  @TearDown(Level.Trial)
  public void stop() throws IOException {
    player.close();
  }
}
