package melvarin;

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
import org.junit.jupiter.api.AfterEach;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;

/** {@code java -jar melvarin.jar --serve} in a VM of its own, against the stand-in player. */
class OverlayToolTest {
  private static final String HOSTILE = "<img src=x onerror=alert(1)>";
  /** Threads the VM may add by itself under load (compiler and garbage-collector threads). */
  private static final int VM_THREADS = 16;
  private static final Pattern SERVING =
      Pattern.compile("serving http://127\\.0\\.0\\.1:(\\d+)/(?:\\?token=([0-9a-f]{48}))?");

  @TempDir Path temp;
  private Process tool;
  private Path err;
  /** The token of the tool's address, or null. */
  private String token;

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
    token = serving.group(2);
    return Integer.parseInt(serving.group(1));
  }

  /** {@code path} with the token that the tool printed. */
  private String withToken(String path) {
    return token == null ? path : path + (path.contains("?") ? "&" : "?") + "token=" + token;
  }

  @AfterEach
  void stopTool() throws Exception {
    if (tool != null) {
      tool.destroy();
      assertTrue(tool.waitFor(10, TimeUnit.SECONDS), "the tool ended when asked to");
      String errors = new String(Files.readAllBytes(err), StandardCharsets.UTF_8);
      assertFalse(JavaVm.hasJniWarning(errors), errors);
    }
  }

  private String json(int port) throws IOException {
    HttpProbe.Response response = HttpProbe.get(port, withToken("/now-playing.json"));
    assertEquals(200, response.status, response::toString);
    return response.body;
  }

  private void waitForJson(int port, String expected) throws Exception {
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
    String page = HttpProbe.get(port, withToken("/")).body;
    try (HttpProbe.EventStream events = new HttpProbe.EventStream(port, withToken("/events"))) {
      assertEquals("{\"state\":\"not_running\"}", events.nextData(5000));
      Reading hostile = Reading.playing(Track.of("Band", HOSTILE, "\"Best\""));
      try (StandInPlayer player =
               StandInPlayer.start("--artist", "Band", "--title", HOSTILE, "--album", "\"Best\"")) {
        String event = events.nextData(5000);
        assertEquals(
            hostile.toJson().replaceFirst("}$", "") + ",\"text\":\"" + HOSTILE + " \u2014 Band\"}",
            event);
        waitForJson(port, hostile.toJson());
        assertEquals(
            page, HttpProbe.get(port, withToken("/")).body, "the page is the same whatever plays");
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

  @Test
  void itListensOnTheLoopbackAddressOnly() throws Exception {
    int port = serve();
    List<InetAddress> others = new ArrayList<>();
    others.add(InetAddress.getByName("127.0.0.2"));
    for (NetworkInterface face : Collections.list(NetworkInterface.getNetworkInterfaces())) {
      for (InetAddress address : Collections.list(face.getInetAddresses())) {
        if (!address.isLoopbackAddress() && address instanceof Inet4Address) {
          others.add(address);
        }
      }
    }
    for (InetAddress address : others) {
      assertThrows(ConnectException.class, () -> {
        try (Socket socket = new Socket()) {
          socket.connect(new InetSocketAddress(address, port), 5000);
        }
      }, () -> "reached on " + address);
    }
    assertEquals(200, HttpProbe.get(port, withToken("/")).status);
  }

  @Test
  void aHundredClientsHearAChangeWithinTwoIntervalsAndAStalledOneHoldsNoneUp() throws Exception {
    long interval = 500;
    int port = serve("--interval", Long.toString(interval), "--max-clients", "150");
    assertEquals(200, HttpProbe.get(port, withToken("/")).status);
    int idle = threads(tool);
    List<HttpProbe.EventStream> clients = new ArrayList<>();
    try (Socket stalled = HttpProbe.stalledEventStream(port, withToken("/events"))) {
      for (int i = 0; i < 100; i++) {
        clients.add(new HttpProbe.EventStream(port, withToken("/events")));
      }
      for (HttpProbe.EventStream client : clients) {
        assertEquals(200, client.status);
        assertEquals("{\"state\":\"not_running\"}", client.nextData(10_000));
      }
      int busy = threads(tool);
      assertTrue(busy - idle <= VM_THREADS,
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
      while (threads(tool) > idle + VM_THREADS && System.nanoTime() < deadline) {
        Thread.sleep(50);
      }
      int after = threads(tool);
      assertTrue(
          after <= idle + VM_THREADS, () -> "threads: " + idle + " idle, " + after + " after");
    }
  }

  /** The threads of a process, from Linux's /proc. */
  private static int threads(Process process) throws IOException {
    for (String line : Files.readAllLines(Path.of("/proc/" + process.pid() + "/status"))) {
      if (line.startsWith("Threads:")) {
        return Integer.parseInt(line.substring(8).trim());
      }
    }
    throw new AssertionError("no thread count for " + process.pid());
  }
}
