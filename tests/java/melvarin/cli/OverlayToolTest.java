package melvarin.cli;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.BufferedReader;
import java.io.IOException;
import java.io.InputStreamReader;
import java.net.ConnectException;
import java.net.Inet4Address;
import java.net.InetAddress;
import java.net.InetSocketAddress;
import java.net.NetworkInterface;
import java.net.Socket;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.Collections;
import java.util.List;
import java.util.concurrent.TimeUnit;
import java.util.regex.Matcher;
import java.util.regex.Pattern;
import melvarin.JavaVm;
import melvarin.Platform;
import melvarin.Reading;
import melvarin.StandInPlayer;
import melvarin.Track;
import org.junit.jupiter.api.AfterEach;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.Timeout;
import org.junit.jupiter.api.io.TempDir;

/** {@code java -jar melvarin-cli.jar --serve} in a VM of its own, against the stand-in player. */
class OverlayToolTest {
  private static final String HOSTILE = "<img src=x onerror=alert(1)>";
  /** Threads the VM may add by itself under load (compiler and garbage-collector threads). */
  private static final int VM_THREADS = 16;
  private static final Pattern SERVING = Pattern.compile("serving http://127\\.0\\.0\\.1:(\\d+)/");

  @TempDir Path temp;
  private Process tool;
  private Path err;

  /** Starts the tool with --serve 0 and the given options; returns its port. */
  private int serve(String... options) throws IOException {
    List<String> args = new ArrayList<>(Arrays.asList("--serve", "0"));
    args.addAll(Arrays.asList(options));
    err = temp.resolve("serve.err");
    tool = JavaVm
               .tool(Arrays.asList("-Dmelvarin.tmpdir=" + temp.resolve("extract")),
                   args.toArray(new String[0]))
               .start(err);
    BufferedReader out =
        new BufferedReader(new InputStreamReader(tool.getInputStream(), StandardCharsets.UTF_8));
    String line = out.readLine();
    Matcher serving = line == null ? null : SERVING.matcher(line);
    if (serving == null || !serving.matches()) {
      throw new AssertionError("the tool printed [" + line + "], not its address; stderr: "
          + new String(Files.readAllBytes(err), StandardCharsets.UTF_8));
    }
    return Integer.parseInt(serving.group(1));
  }

  @AfterEach
  void stopTool() throws Exception {
    if (tool != null) {
      tool.destroy();
      assertTrue(tool.waitFor(10, TimeUnit.SECONDS), "the tool ended when asked to");
      String errors = new String(JavaVm.readAll(err), StandardCharsets.UTF_8);
      JavaVm.deleteWritten(err);
      assertFalse(JavaVm.hasJniWarning(errors), errors);
    }
  }

  private static String json(int port) throws IOException {
    HttpProbe.Response response = HttpProbe.get(port, "/now-playing.json");
    assertEquals(200, response.status, response::toString);
    return response.body;
  }

  private static void waitForJson(int port, String expected) throws Exception {
    long deadline = System.nanoTime() + TimeUnit.SECONDS.toNanos(10);
    String last;
    while (!(last = json(port)).equals(expected + "\n")) {
      if (System.nanoTime() > deadline) {
        throw new AssertionError("the JSON never became " + expected + "; last: " + last);
      }
      Thread.sleep(20);
    }
  }

  @Test
  void itServesThePlayersTrackAsJsonAndEventsAndAHostileTitleStaysData() throws Exception {
    int port = serve("--interval", "50", "--format", "{title} \u2014 {artist}");
    assertEquals("{\"state\":\"not_running\"}\n", json(port));
    String page = HttpProbe.get(port, "/").body;
    try (HttpProbe.EventStream events = new HttpProbe.EventStream(port)) {
      assertEquals("{\"state\":\"not_running\"}", events.nextData(5000));
      Reading hostile = Reading.playing(Track.of("Band", HOSTILE, "\"Best\""));
      try (StandInPlayer player =
               StandInPlayer.start("--artist", "Band", "--title", HOSTILE, "--album", "\"Best\"")) {
        String event = events.nextData(5000);
        assertEquals(
            Json.of(hostile).replaceFirst("}$", "") + ",\"text\":\"" + HOSTILE + " \u2014 Band\"}",
            event);
        waitForJson(port, Json.of(hostile));
        assertEquals(page, HttpProbe.get(port, "/").body, "the page is the same whatever plays");
      }
      assertEquals("{\"state\":\"not_running\"}", events.nextData(5000));
      waitForJson(port, "{\"state\":\"not_running\"}");
    }
  }

  @Test
  void cssServesTheGivenStyleSheet() throws Exception {
    Path css = temp.resolve("mine.css");
    String mine = ".card { background: none; } /* \u00E9 */\n";
    Files.write(css, mine.getBytes(StandardCharsets.UTF_8));
    int port = serve("--css", css.toString());
    HttpProbe.Response sheet = HttpProbe.get(port, "/overlay.css");
    assertEquals("text/css; charset=utf-8", sheet.header("Content-Type"));
    assertEquals(mine, sheet.body);
  }

  /**
   * This machine's addresses: from its network interfaces, or on Windows from its host name. A
   * Windows JDK's list of interfaces is of no use in a test VM: JDK 17's code for it exceeds its
   * JNI local references (which -Xcheck:jni reports), and under Wine 8.0 JDK 21 and later end the
   * VM there (it needs GetAnycastIpAddressTable, which Wine's IPHLPAPI.DLL does not have).
   */
  private static List<InetAddress> ownAddresses() throws IOException {
    if (Platform.WINDOWS) {
      return Arrays.asList(InetAddress.getAllByName(InetAddress.getLocalHost().getHostName()));
    }
    List<InetAddress> all = new ArrayList<>();
    for (NetworkInterface face : Collections.list(NetworkInterface.getNetworkInterfaces())) {
      all.addAll(Collections.list(face.getInetAddresses()));
    }
    return all;
  }

  @Test
  void itListensOnTheLoopbackAddressOnly() throws Exception {
    int port = serve();
    List<InetAddress> others = new ArrayList<>();
    others.add(InetAddress.getByName("127.0.0.2"));
    for (InetAddress address : ownAddresses()) {
      if (!address.isLoopbackAddress() && address instanceof Inet4Address) {
        others.add(address);
      }
    }
    for (InetAddress address : others) {
      assertThrows(ConnectException.class, () -> {
        try (Socket socket = new Socket()) {
          socket.connect(new InetSocketAddress(address, port), 5000);
        }
      }, () -> "reached on " + address);
    }
    assertEquals(200, HttpProbe.get(port, "/").status);
  }

  // About 19 s: two rounds of a hundred clients, then the writers of those that left ending.
  @Test
  @Timeout(60)
  void aHundredClientsHearAChangeWithinTwoIntervalsAndAStalledOneHoldsNoneUp() throws Exception {
    long interval = 500;
    int port = serve("--interval", Long.toString(interval), "--max-clients", "150");
    assertEquals(200, HttpProbe.get(port, "/").status);
    int idle = threads(tool);
    List<HttpProbe.EventStream> clients = new ArrayList<>();
    try (Socket stalled = HttpProbe.stalledEventStream(port)) {
      for (int i = 0; i < 100; i++) {
        clients.add(new HttpProbe.EventStream(port));
      }
      for (HttpProbe.EventStream client : clients) {
        assertEquals(200, client.status);
        assertEquals("{\"state\":\"not_running\"}", client.nextData(10_000));
      }
      int busy = threads(tool);
      assertTrue(!COUNTS_THREADS || busy - idle <= 101 + OverlayServer.REQUEST_THREADS + VM_THREADS,
          () -> "threads: " + idle + " idle, " + busy + " with 101 clients");
      for (int round = 0; round < 2; round++) {
        String title = "Song " + round;
        try (StandInPlayer player = StandInPlayer.start("--artist", "Band", "--title", title)) {
          long changed = System.nanoTime();
          long latest = 0;
          for (HttpProbe.EventStream client : clients) {
            String data = client.nextData(10_000);
            assertTrue(data != null && data.contains("\"title\":\"" + title + "\""),
                () -> "a client heard " + data);
            latest = Math.max(latest, client.arrivedAt() - changed);
          }
          long latestMillis = TimeUnit.NANOSECONDS.toMillis(latest);
          assertTrue(latestMillis <= 2 * interval,
              () -> "the last of 100 clients heard the change after " + latestMillis + " ms");
        }
        for (HttpProbe.EventStream client : clients) {
          assertEquals("{\"state\":\"not_running\"}", client.nextData(10_000));
        }
      }
    } finally {
      for (HttpProbe.EventStream client : clients) {
        client.close();
      }
    }
    // The writers of the clients that left end at their next write: the next change.
    try (StandInPlayer player = StandInPlayer.start("--artist", "Band", "--title", "After")) {
      long deadline = System.nanoTime() + TimeUnit.SECONDS.toNanos(20);
      while (COUNTS_THREADS && threads(tool) > idle + OverlayServer.REQUEST_THREADS + VM_THREADS
          && System.nanoTime() < deadline) {
        Thread.sleep(50);
      }
      int after = threads(tool);
      assertTrue(!COUNTS_THREADS || after <= idle + OverlayServer.REQUEST_THREADS + VM_THREADS,
          () -> "threads: " + idle + " idle, " + after + " after");
    }
  }

  /**
   * Whether the threads of another process can be counted: from Linux's /proc. Windows (and Wine,
   * whose processes' ids are not the system's) has no such file, and there the clients are
   * served and hear each change, but the threads that they cost are not checked.
   */
  private static final boolean COUNTS_THREADS = !Platform.WINDOWS;

  /** The threads of a process, from Linux's /proc; 0 where they cannot be counted. */
  private static int threads(Process process) throws IOException {
    if (!COUNTS_THREADS) {
      return 0;
    }
    for (String line : Files.readAllLines(Path.of("/proc/" + process.pid() + "/status"))) {
      if (line.startsWith("Threads:")) {
        return Integer.parseInt(line.substring(8).trim());
      }
    }
    throw new AssertionError("no thread count for " + process.pid());
  }
}
