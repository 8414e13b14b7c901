package melvarin.bench;

import java.util.concurrent.TimeUnit;
import melvarin.AIMP;
import org.openjdk.jmh.annotations.Benchmark;
import org.openjdk.jmh.annotations.BenchmarkMode;
import org.openjdk.jmh.annotations.Mode;
import org.openjdk.jmh.annotations.OutputTimeUnit;

/**
 * The export on this machine (the POSIX stand-in), beside its floors and the Java peers: one call
 * each, on the block the stand-in player publishes. scripts/bench sets forks and iterations and
 * divides the times into ratios.
 */
@BenchmarkMode(Mode.AverageTime)
@OutputTimeUnit(TimeUnit.NANOSECONDS)
public class HostBenchmarks {
  @Benchmark
  public String[] export(PublishedBlock block) {
    return AIMP.currentTrack();
  }

  /** shm_open, fstat, mmap, munmap, close and the export's JNI calls, nothing else. */
  @Benchmark
  public String[] floorSharedMapping(PublishedBlock block) {
    return ExportFloor.currentTrack();
  }

  /** shm_open, the fstat check, one pread, close (the library's calls) and the JNI calls. */
  @Benchmark
  public String[] floorAsLibrary(PublishedBlock block) {
    return ExportFloor.currentTrackRead();
  }

  /** shm_open, one pread, close through one native method: no JNI call, no Java object. */
  @Benchmark
  public int kernelCallsOnly(PublishedBlock block) {
    return ExportFloor.kernelCallsOnly();
  }

  @Benchmark
  public String[] peerPlainJava(PublishedBlock block) {
    return PlainJavaPeer.currentTrack();
  }

  @Benchmark
  public String[] peerJna(PublishedBlock block) {
    return JnaPeer.currentTrack();
  }
}
