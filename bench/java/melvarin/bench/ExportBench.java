package melvarin.bench;

import java.io.BufferedReader;
import java.io.IOException;
import java.io.InputStreamReader;
import java.lang.management.GarbageCollectorMXBean;
import java.lang.management.ManagementFactory;
import java.nio.charset.StandardCharsets;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.function.Supplier;
import melvarin.AIMP;

/**
 * The export through this Java VM, beside its floor (the kernel and JNI calls alone) and beside
 * the two peers a Java developer could write instead, on blocks that the stand-in player
 * publishes. First checks that all four return the same strings on every block, then times each
 * in rounds of many calls, interleaved, after a warm-up, and prints the median time per call.
 *
 * <p>Usage: {@code ExportBench PLAYER [ROUNDS [ROUND_MILLIS]]}. Output lines:
 * {@code vm NAME VERSION}, {@code result BLOCK MEASURE MEDIAN_NS MIN_NS GCS MEDIAN_CPU_NS} (the
 * last: CPU time of the whole process per call, all threads), and {@code checked BLOCK}.
 */
public final class ExportBench {
  private static volatile long sink;

  /** CPU time of the whole process: the Java peer unmaps on other threads, after collections. */
  private static final com.sun.management.OperatingSystemMXBean PROCESS =
      (com.sun.management.OperatingSystemMXBean) ManagementFactory.getOperatingSystemMXBean();

  private ExportBench() {}

  /** The peer through java.lang.foreign, when this VM and the class path have it. */
  private static final Supplier<String[]> FOREIGN_PEER = foreignPeer();

  @SuppressWarnings("unchecked")
  private static Supplier<String[]> foreignPeer() {
    if (Runtime.version().feature() < 22) {
      return null;
    }
    try {
      return (Supplier<String[]>) Class.forName("melvarin.bench.ForeignPeer")
          .getConstructor()
          .newInstance();
    } catch (ClassNotFoundException e) {
      return null;
    } catch (ReflectiveOperationException e) {
      throw new IllegalStateException("the java.lang.foreign peer cannot start", e);
    }
  }

  private enum Measure {
    EXPORT("export"),
    FLOOR("export-floor"),
    READ_FLOOR("export-read-floor"),
    /** Not checked: returns no strings. */
    KERNEL_ONLY("export-kernel-calls"),
    PLAIN_JAVA("peer-plain-java"),
    JNA("peer-jna"),
    /** Only on JDK 22 or later, with ForeignPeer's jar on the class path. */
    FOREIGN("peer-ffm");

    final String label;

    Measure(String label) {
      this.label = label;
    }

    String[] call() {
      switch (this) {
        case EXPORT:
          return AIMP.currentTrack();
        case FLOOR:
          return ExportFloor.currentTrack();
        case READ_FLOOR:
          return ExportFloor.currentTrackRead();
        case KERNEL_ONLY:
          return null;
        case PLAIN_JAVA:
          return PlainJavaPeer.currentTrack();
        case FOREIGN:
          return FOREIGN_PEER.get();
        default:
          return JnaPeer.currentTrack();
      }
    }

    boolean available() {
      return this != FOREIGN || FOREIGN_PEER != null;
    }

    /** Nanoseconds for `calls` calls; one loop per measure, so each call site stays simple. */
    long time(int calls) {
      long checksum = 0;
      long start = System.nanoTime();
      switch (this) {
        case EXPORT:
          for (int i = 0; i < calls; i++) {
            String[] track = AIMP.currentTrack();
            checksum += track[0].length() + track[1].length() + track[2].length();
          }
          break;
        case FLOOR:
          for (int i = 0; i < calls; i++) {
            String[] track = ExportFloor.currentTrack();
            checksum += track[0].length() + track[1].length() + track[2].length();
          }
          break;
        case READ_FLOOR:
          for (int i = 0; i < calls; i++) {
            String[] track = ExportFloor.currentTrackRead();
            checksum += track[0].length() + track[1].length() + track[2].length();
          }
          break;
        case KERNEL_ONLY:
          for (int i = 0; i < calls; i++) {
            checksum += ExportFloor.kernelCallsOnly();
          }
          break;
        case PLAIN_JAVA:
          for (int i = 0; i < calls; i++) {
            String[] track = PlainJavaPeer.currentTrack();
            checksum += track[0].length() + track[1].length() + track[2].length();
          }
          break;
        case FOREIGN:
          for (int i = 0; i < calls; i++) {
            String[] track = FOREIGN_PEER.get();
            checksum += track[0].length() + track[1].length() + track[2].length();
          }
          break;
        default:
          for (int i = 0; i < calls; i++) {
            String[] track = JnaPeer.currentTrack();
            checksum += track[0].length() + track[1].length() + track[2].length();
          }
          break;
      }
      long elapsed = System.nanoTime() - start;
      sink += checksum;
      return elapsed;
    }
  }

  /** The stand-in player, publishing one block until its standard input is closed. */
  private static final class Player implements AutoCloseable {
    private final Process process;
    private boolean closed;

    Player(String program, List<String> arguments) throws IOException {
      List<String> command = new ArrayList<>();
      command.add(program);
      command.addAll(arguments);
      command.add("--until-stdin-closes");
      process = new ProcessBuilder(command).redirectErrorStream(true).start();
      BufferedReader output = new BufferedReader(
          new InputStreamReader(process.getInputStream(), StandardCharsets.UTF_8));
      String line = output.readLine();
      if (!"ready".equals(line)) {
        process.destroy();
        throw new IOException("the stand-in player did not start: " + line);
      }
    }

    @Override
    public void close() throws IOException {
      if (closed) {
        return;
      }
      closed = true;
      process.getOutputStream().close();
      int status;
      try {
        status = process.waitFor();
      } catch (InterruptedException e) {
        Thread.currentThread().interrupt();
        throw new IOException("interrupted while the stand-in player ended", e);
      }
      if (status != 0) {
        throw new IOException("the stand-in player ended with status " + process.exitValue());
      }
    }
  }

  private static void expect(String what, String[] expected, String[] actual) {
    if (!Arrays.equals(expected, actual)) {
      throw new IllegalStateException(
          what + ": expected " + Arrays.toString(expected) + ", got " + Arrays.toString(actual));
    }
  }

  private static void checkAll(String block, String[] expected, boolean withFloor) {
    for (Measure measure : Measure.values()) {
      if (!measure.available() || measure == Measure.KERNEL_ONLY) {
        continue;
      }
      boolean floor = measure == Measure.FLOOR || measure == Measure.READ_FLOOR;
      if (!floor || withFloor) {
        expect(measure.label + " on " + block, expected, measure.call());
      }
    }
    System.out.println("checked " + block);
  }

  private static long collections() {
    long count = 0;
    for (GarbageCollectorMXBean collector : ManagementFactory.getGarbageCollectorMXBeans()) {
      count += Math.max(0, collector.getCollectionCount());
    }
    return count;
  }

  private static void measure(String block, int rounds, long roundNanos) {
    Measure[] measures =
        Arrays.stream(Measure.values()).filter(Measure::available).toArray(Measure[] ::new);
    int[] calls = new int[measures.length];
    for (int m = 0; m < measures.length; m++) {
      // Warm-up, which also sizes a round: about `roundNanos` of calls.
      int n = 1000;
      long elapsed = 0;
      for (int i = 0; i < 5; i++) {
        elapsed = measures[m].time(n);
        n = (int) Math.max(
            1000, Math.min(5_000_000, n * (double) roundNanos / Math.max(1, elapsed)));
      }
      calls[m] = n;
    }
    double[][] perCall = new double[measures.length][rounds];
    double[][] cpuPerCall = new double[measures.length][rounds];
    long[] gcs = new long[measures.length];
    for (int r = 0; r < rounds; r++) {
      for (int m = 0; m < measures.length; m++) {
        long before = collections();
        long cpuBefore = PROCESS.getProcessCpuTime();
        perCall[m][r] = measures[m].time(calls[m]) / (double) calls[m];
        cpuPerCall[m][r] = (PROCESS.getProcessCpuTime() - cpuBefore) / (double) calls[m];
        gcs[m] += collections() - before;
      }
    }
    for (int m = 0; m < measures.length; m++) {
      double[] sorted = perCall[m].clone();
      Arrays.sort(sorted);
      double[] cpu = cpuPerCall[m].clone();
      Arrays.sort(cpu);
      System.out.printf("result %s %s %.1f %.1f %d %.1f%n", block, measures[m].label,
          sorted[sorted.length / 2], sorted[0], gcs[m], cpu[cpu.length / 2]);
    }
  }

  public static void main(String[] args) throws Exception {
    if (args.length < 1) {
      System.err.println("usage: ExportBench PLAYER [ROUNDS [ROUND_MILLIS]]");
      System.exit(2);
    }
    String player = args[0];
    int rounds = args.length > 1 ? Integer.parseInt(args[1]) : 15;
    long roundNanos = (args.length > 2 ? Long.parseLong(args[2]) : 100) * 1_000_000L;
    System.out.println("vm " + System.getProperty("java.vm.name").replace(' ', '_') + " "
        + System.getProperty("java.vm.version"));

    checkAll("no-player", null, true);
    try (Player tooSmall = new Player(player, Arrays.asList("--too-small"))) {
      // The floor handles only the well-formed blocks that are timed.
      checkAll("too-small", new String[3], false);
    }
    for (Blocks.Block block : Blocks.ALL) {
      try (Player publishing = new Player(player, block.playerArguments)) {
        checkAll(block.name, block.expected, block.timed);
        if (block.timed) {
          measure(block.name, rounds, roundNanos);
        }
      }
    }
  }
}
