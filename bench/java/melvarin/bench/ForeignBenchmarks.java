package melvarin.bench;

import java.util.concurrent.TimeUnit;
import org.openjdk.jmh.annotations.Benchmark;
import org.openjdk.jmh.annotations.BenchmarkMode;
import org.openjdk.jmh.annotations.Mode;
import org.openjdk.jmh.annotations.OutputTimeUnit;

/**
 * The java.lang.foreign peer, in both forms, on JDK 22 or later only (scripts/bench leaves this
 * class out of the run on an older VM). Apart from HostBenchmarks so that the harness, built for
 * Java 17, holds no reference to the JDK 22 API.
 */
@BenchmarkMode(Mode.AverageTime)
@OutputTimeUnit(TimeUnit.NANOSECONDS)
public class ForeignBenchmarks {
  /** The library's calls and check: shm_open, fstat (a regular file of ours), pread, close. */
  @Benchmark
  public String[] peerForeign(PublishedBlock block) {
    return Measure.Foreign.CHECKED.get();
  }

  /** Without the check: shm_open, pread, close. */
  @Benchmark
  public String[] peerForeignUnchecked(PublishedBlock block) {
    return Measure.Foreign.UNCHECKED.get();
  }
}
