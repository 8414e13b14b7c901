package melvarin.bench;

import java.util.concurrent.TimeUnit;
import melvarin.AIMP;
import org.openjdk.jmh.annotations.Benchmark;
import org.openjdk.jmh.annotations.BenchmarkMode;
import org.openjdk.jmh.annotations.Mode;
import org.openjdk.jmh.annotations.OutputTimeUnit;

/**
 * The export of LibMelvarin.dll in a Windows Java VM (run under Wine by scripts/bench), beside
 * JNA making the same Win32 calls: OpenFileMappingW, MapViewOfFile, VirtualQuery over the view,
 * UnmapViewOfFile, CloseHandle.
 */
@BenchmarkMode(Mode.AverageTime)
@OutputTimeUnit(TimeUnit.NANOSECONDS)
public class WindowsBenchmarks {
  @Benchmark
  public String[] export(PublishedBlock block) {
    return AIMP.currentTrack();
  }

  @Benchmark
  public String[] peerJnaWin32(PublishedBlock block) {
    return JnaWin32Peer.currentTrack();
  }
}
