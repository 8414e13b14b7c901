package melvarin.bench;

import java.lang.management.ManagementFactory;
import java.util.Collection;
import java.util.Collections;
import org.openjdk.jmh.infra.BenchmarkParams;
import org.openjdk.jmh.infra.IterationParams;
import org.openjdk.jmh.profile.InternalProfiler;
import org.openjdk.jmh.results.AggregationPolicy;
import org.openjdk.jmh.results.IterationResult;
import org.openjdk.jmh.results.Result;
import org.openjdk.jmh.results.ScalarResult;

/**
 * The CPU time of the whole forked VM per call ({@code -prof melvarin.bench.ProcessCpuProfiler}):
 * all its threads, the collector's and the cleaner's included, so that work a measure leaves to
 * other threads (the plain-Java peer's mappings, unmapped after collections) is counted too. The
 * OS counts that time in clock ticks, so a short iteration can show none.
 */
public final class ProcessCpuProfiler implements InternalProfiler {
  private static final com.sun.management.OperatingSystemMXBean PROCESS =
      (com.sun.management.OperatingSystemMXBean) ManagementFactory.getOperatingSystemMXBean();

  private long before;

  @Override
  public String getDescription() {
    return "CPU time of the whole VM per call";
  }

  @Override
  public void beforeIteration(BenchmarkParams benchmark, IterationParams iteration) {
    before = PROCESS.getProcessCpuTime();
  }

  @Override
  @SuppressWarnings("rawtypes") // JMH's interface names the raw type
  public Collection<? extends Result> afterIteration(
      BenchmarkParams benchmark, IterationParams iteration, IterationResult result) {
    long used = PROCESS.getProcessCpuTime() - before;
    long calls = result.getMetadata().getAllOps();
    if (before < 0 || used < 0 || calls <= 0) {
      return Collections.emptyList();
    }
    return Collections.singletonList(new ScalarResult(
        "process.cpu.per.op", used / (double) calls, "ns/op", AggregationPolicy.AVG));
  }
}
