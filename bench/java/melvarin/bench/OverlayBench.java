package melvarin.bench;

import java.io.BufferedInputStream;
import java.io.BufferedReader;
import java.io.IOException;
import java.io.InputStream;
import java.io.InputStreamReader;
import java.io.OutputStream;
import java.net.InetAddress;
import java.net.Socket;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.Collections;
import java.util.List;
import java.util.concurrent.BlockingQueue;
import java.util.concurrent.LinkedBlockingQueue;
import java.util.concurrent.TimeUnit;
import java.util.regex.Matcher;
import java.util.regex.Pattern;

/**
 * The overlay server of {@code melvarin-cli.jar --serve} at its default interval, in a process of
 * its own: the CPU time it uses while idle with ten event-stream clients, and how long a change of
 * track takes to reach all of them.
 *
 * <p>{@code OverlayBench JAR PLAYER IDLE_SECONDS CHANGES} prints {@code overlay-idle-cpu} (the
 * server process's user and system time over the idle seconds, as a percentage of one core) and
 * {@code overlay-change} (the median and the largest, in milliseconds, of the time from a change
 * of the player's block to the moment the last of the ten clients read it). Each change is made
 * as soon as the one before it has reached every client, that is just after the server's look at
 * the player, so it waits nearly a whole interval for the next look: the worst phase. A start of
 * the player waits for the looks made while it is not running, once a second; a stop for those
 * of the default interval.
 */
public final class OverlayBench {
  static final int CLIENTS = 10;
  /**
   * The time between two looks that the changes wait for: each change starts or stops the
   * player, and while it is not running the server looks once a second.
   */
  static final long INTERVAL_MILLIS = 1000;
  private static final Pattern SERVING =
      Pattern.compile("serving http://127\\.0\\.0\\.1:(\\d+)/(\\?token=[0-9a-f]+)?");

  private OverlayBench() {}

  /** An event-stream client: a thread reads it and queues each line with its arrival time. */
  static final class Client {
    final BlockingQueue<long[]> seen = new LinkedBlockingQueue<>();
    final Socket socket;
    final String marker;

    Client(int port, String query, String marker) throws IOException {
      this.marker = marker;
      socket = new Socket(InetAddress.getLoopbackAddress(), port);
      OutputStream out = socket.getOutputStream();
      out.write(("GET /events" + query + " HTTP/1.1\r\nHost: 127.0.0.1:" + port + "\r\n\r\n")
                    .getBytes(StandardCharsets.US_ASCII));
      out.flush();
      Thread reader = new Thread(this::read, "bench-client");
      reader.setDaemon(true);
      reader.start();
    }

    /** Queues the number after the marker in each line that holds it (chunk sizes and all). */
    private void read() {
      try (InputStream in = new BufferedInputStream(socket.getInputStream())) {
        StringBuilder line = new StringBuilder();
        for (int b; (b = in.read()) >= 0;) {
          if (b != '\n') {
            line.append((char) b);
            continue;
          }
          long now = System.nanoTime();
          int at = line.indexOf(marker);
          if (line.indexOf("data: ") == 0) {
            seen.add(new long[] {at < 0 ? -1 : number(line, at + marker.length()), now});
          }
          line.setLength(0);
        }
      } catch (IOException e) {
        // Closed at the end.
      }
    }

    private static long number(CharSequence line, int from) {
      long value = 0;
      for (int i = from; i < line.length() && Character.isDigit(line.charAt(i)); i++) {
        value = value * 10 + (line.charAt(i) - '0');
      }
      return value;
    }

    /** When the event with {@code id} arrived (-1: the player stopped). */
    long arrival(long id) throws InterruptedException {
      while (true) {
        long[] event = seen.poll(30, TimeUnit.SECONDS);
        if (event == null) {
          throw new IllegalStateException("a client heard nothing of change " + id);
        }
        if (event[0] == id) {
          return event[1];
        }
      }
    }
  }

  /** The user and system CPU time of a process so far, in clock ticks, from Linux's /proc. */
  static long cpuTicks(long pid) throws IOException {
    String stat = new String(
        Files.readAllBytes(Path.of("/proc/" + pid + "/stat")), StandardCharsets.US_ASCII);
    String[] fields = stat.substring(stat.lastIndexOf(')') + 2).split(" ");
    return Long.parseLong(fields[11]) + Long.parseLong(fields[12]);
  }

  static Process player(String program, String title) throws IOException {
    Process process =
        new ProcessBuilder(program, "--until-stdin-closes", "--artist", "Bench", "--title", title)
            .redirectError(ProcessBuilder.Redirect.INHERIT)
            .start();
    BufferedReader out =
        new BufferedReader(new InputStreamReader(process.getInputStream(), StandardCharsets.UTF_8));
    if (!"ready".equals(out.readLine())) {
      throw new IllegalStateException("the stand-in player did not start");
    }
    return process;
  }

  public static void main(String[] args) throws Exception {
    String jar = args[0];
    String program = args[1];
    int idleSeconds = Integer.parseInt(args[2]);
    int changes = Integer.parseInt(args[3]);
    Path java = Path.of(System.getProperty("java.home"), "bin", "java");
    Process server = new ProcessBuilder(java.toString(), "-jar", jar, "--serve", "0")
                         .redirectError(ProcessBuilder.Redirect.INHERIT)
                         .start();
    try {
      BufferedReader out = new BufferedReader(
          new InputStreamReader(server.getInputStream(), StandardCharsets.UTF_8));
      Matcher serving = SERVING.matcher(String.valueOf(out.readLine()));
      if (!serving.matches()) {
        throw new IllegalStateException("the server did not start");
      }
      int port = Integer.parseInt(serving.group(1));
      String query = serving.group(2) == null ? "" : serving.group(2);
      List<Client> clients = new ArrayList<>();
      for (int i = 0; i < CLIENTS; i++) {
        clients.add(new Client(port, query, "\"title\":\"Change "));
      }
      for (Client client : clients) {
        client.arrival(-1);
      }

      // Idle: ten clients, the player not running: the server looks at it once a second.
      Thread.sleep(2000);
      long ticksBefore = cpuTicks(server.pid());
      long start = System.nanoTime();
      Thread.sleep(TimeUnit.SECONDS.toMillis(idleSeconds));
      long ticks = cpuTicks(server.pid()) - ticksBefore;
      double seconds = (System.nanoTime() - start) / 1e9;
      double percent = 100.0 * ticks / 100.0 / seconds; // USER_HZ is 100 on Linux
      System.out.printf("overlay-idle-cpu %.3f %d %.1f%n", percent, CLIENTS, seconds);

      // Changes: a track appears (the player starts), then goes (it stops).
      List<Long> latencies = new ArrayList<>();
      for (int change = 0; change < changes; change++) {
        Process player = player(program, "Change " + change);
        long changed = System.nanoTime();
        long last = 0;
        for (Client client : clients) {
          last = Math.max(last, client.arrival(change) - changed);
        }
        latencies.add(last);
        player.getOutputStream().close();
        player.waitFor();
        changed = System.nanoTime();
        last = 0;
        for (Client client : clients) {
          last = Math.max(last, client.arrival(-1) - changed);
        }
        latencies.add(last);
      }
      Collections.sort(latencies);
      double median = latencies.get(latencies.size() / 2) / 1e6;
      double max = latencies.get(latencies.size() - 1) / 1e6;
      System.out.printf("overlay-change %.1f %.1f %d %d %d%n", median, max, latencies.size(),
          CLIENTS, INTERVAL_MILLIS);
      for (Client client : clients) {
        client.socket.close();
      }
    } finally {
      server.destroy();
      server.waitFor(10, TimeUnit.SECONDS);
    }
  }
}
