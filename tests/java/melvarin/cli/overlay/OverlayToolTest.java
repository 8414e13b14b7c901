package melvarin.cli.overlay;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static org.junit.jupiter.api.Assumptions.assumeTrue;

import java.io.BufferedReader;
import java.io.IOException;
import java.io.InputStream;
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
import java.util.stream.Stream;
import melvarin.JavaVm;
import melvarin.LocalUsers;
import melvarin.Platform;
import melvarin.Reading;
import melvarin.StandInPlayer;
import melvarin.Track;
import melvarin.cli.text.Json;
import org.junit.jupiter.api.AfterEach;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.Timeout;
import org.junit.jupiter.api.io.TempDir;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.Arguments;
import org.junit.jupiter.params.provider.MethodSource;

/** {@code java -jar melvarin-cli.jar --serve} in a VM of its own, against the stand-in player. */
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
    return serve(0, options);
  }

  /** The same with at most {@code descriptors} open files, unless 0. */
  private int serve(int descriptors, String... options) throws IOException {
    List<String> args = new ArrayList<>(Arrays.asList("--serve", "0"));
    args.addAll(Arrays.asList(options));
    if (!args.contains("--no-token") && !args.contains("--token-file")) {
      // The token is kept in the test's folder, not in this user's own configuration.
      args.addAll(Arrays.asList("--token-file", temp.resolve("overlay-token").toString()));
    }
    err = temp.resolve("serve.err");
    JavaVm vm = JavaVm.tool(
        Arrays.asList("-Dmelvarin.tmpdir=" + temp.resolve("extract")), args.toArray(new String[0]));
    if (descriptors > 0) {
      vm.descriptors(descriptors);
    }
    tool = vm.start(err);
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
      assertTrue(tool.waitFor(60, TimeUnit.SECONDS), "the tool ended when asked to");
      String errors = new String(JavaVm.readAll(err), StandardCharsets.UTF_8);
      JavaVm.deleteWritten(err);
      assertFalse(JavaVm.hasJniWarning(errors), errors);
    }
  }

  private String json(int port) throws IOException {
    HttpProbe.Response response = HttpProbe.get(port, withToken("/now-playing.json"));
    assertEquals(200, response.status, response::toString);
    return response.body;
  }

  /**
   * The next event that is not the empty track of a stand-in player looked at between publishing
   * its block and writing its strings into it (it makes the block first, then fills it).
   */
  static String nextTrackData(HttpProbe.EventStream events) throws InterruptedException {
    String data;
    do {
      data = events.nextData(60_000);
    } while (data != null && data.contains(StandInPlayer.EMPTY_TRACK_JSON));
    return data;
  }

  private void waitForJson(int port, String expected) throws Exception {
    long deadline = System.nanoTime() + TimeUnit.SECONDS.toNanos(60);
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
        String event = nextTrackData(events);
        assertEquals(
            Json.of(hostile).replaceFirst("}$", "") + ",\"text\":\"" + HOSTILE + " \u2014 Band\"}",
            event);
        waitForJson(port, Json.of(hostile));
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
    assertEquals(200, HttpProbe.get(port, withToken("/")).status);
  }

  // About 19 s: two rounds of a hundred clients, then the writers of those that left ending;
  // longer than the default limit, under Wine's too.
  @Test
  @Timeout(240)
  void aHundredClientsHearAChangeAtTheNextLookAndAStalledOneHoldsNoneUp() throws Exception {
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
        assertEquals("{\"state\":\"not_running\"}", client.nextData(60_000));
      }
      int busy = threads(tool);
      assertTrue(!COUNTS_THREADS || busy - idle <= VM_THREADS,
          () -> "threads: " + idle + " idle, " + busy + " with 101 clients");
      for (int round = 0; round < 2; round++) {
        String title = "Song " + round;
        try (StandInPlayer player = StandInPlayer.start("--artist", "Band", "--title", title)) {
          long changed = System.nanoTime();
          long latest = 0;
          for (HttpProbe.EventStream client : clients) {
            String data = nextTrackData(client);
            assertTrue(data != null && data.contains("\"title\":\"" + title + "\""),
                () -> "a client heard " + data);
            latest = Math.max(latest, client.arrivedAt() - changed);
          }
          // The next look comes within an interval, and the hundred writes take a few hundred
          // milliseconds more on 2 cores under Wine (1,078 ms in all, seen); a stalled client
          // that held them up would hold them for its 30 s without reading, or for good. Ten
          // intervals keep the two apart with a margin of five.
          long latestMillis = TimeUnit.NANOSECONDS.toMillis(latest);
          assertTrue(latestMillis <= 10 * interval,
              () -> "the last of 100 clients heard the change after " + latestMillis + " ms");
        }
        for (HttpProbe.EventStream client : clients) {
          assertEquals("{\"state\":\"not_running\"}", client.nextData(60_000));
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
      while (COUNTS_THREADS && threads(tool) > idle + VM_THREADS && System.nanoTime() < deadline) {
        Thread.sleep(50);
      }
      int after = threads(tool);
      assertTrue(!COUNTS_THREADS || after <= idle + VM_THREADS,
          () -> "threads: " + idle + " idle, " + after + " after");
    }
  }

  /** The descriptors that a process of this machine has open, from Linux's /proc. */
  private static int openDescriptors(Process process) throws IOException {
    try (Stream<Path> entries = Files.list(Path.of("/proc/" + process.pid() + "/fd"))) {
      return (int) entries.count();
    }
  }

  /**
   * A tool of 256 descriptors, asked to keep a thousand event streams, with far more connections
   * waiting than it can take: its connections leave room for the rest of it (the player's block,
   * a class loaded late), less only the few that a turn of its loop closes and the next frees.
   */
  @Test
  void withFewDescriptorsTheConnectionsLeaveTheReserveFree() throws Exception {
    assumeTrue(COUNTS_THREADS, "the descriptors of another process: from Linux's /proc");
    int limit = 256;
    int port = serve(limit, "--max-clients", "1000");
    List<Socket> held = new ArrayList<>();
    try {
      for (int i = 0; i < 2 * limit; i++) {
        Socket socket = new Socket(InetAddress.getLoopbackAddress(), port);
        socket.getOutputStream().write('G');
        held.add(socket);
      }
      // Answered once every connection before it has been taken or turned away.
      assertEquals(200, HttpProbe.get(port, withToken("/now-playing.json")).status);
      int free = limit - openDescriptors(tool);
      assertTrue(free >= OverlaySettings.DESCRIPTOR_RESERVE / 4,
          () -> free + " of " + limit + " descriptors free with " + held.size() + " connections");
    } finally {
      for (Socket socket : held) {
        socket.close();
      }
    }
  }

  /** What an attacking process is told to do, given the server's port and token. */
  interface AttackArguments {
    String[] of(int port, String token);
  }

  static Stream<Arguments> attacks() {
    return Stream.of(
        Arguments.of("sixteen connections that each sent one byte", 0, new String[0],
            (AttackArguments) (port, token) -> new String[] {"hold", "" + port, "16", "G"}),
        Arguments.of("64 connections that sent part of a head", 0, new String[0],
            (AttackArguments) (port, token)
                -> new String[] {
                    "hold", "" + port, "64", "GET /?token=" + token + " HTTP/1.1\r\n"}),
        Arguments.of("3000 idle connections to a tool of 256 descriptors", 256, new String[0],
            (AttackArguments) (port, token) -> new String[] {"hold", "" + port, "3000", ""}),
        // Fewer than the places: those that stay are the ones that left.
        Arguments.of("64 of 100 event streams opened and left, in a loop", 0,
            new String[] {"--max-clients", "100"},
            (AttackArguments) (port, token)
                -> new String[] {"churn", "" + port, "64",
                    "GET /events?token=" + token + " HTTP/1.1\r\nHost: 127.0.0.1:" + port
                        + "\r\n\r\n"}));
  }

  @ParameterizedTest(name = "{0}")
  @MethodSource("attacks")
  void whileAnotherProcessAttacksTheServerItStillTellsWhatPlays(
      String name, int descriptors, String[] options, AttackArguments attack) throws Exception {
    LocalUsers.assumeRoot();
    List<String> args = new ArrayList<>(Arrays.asList("--interval", "100"));
    args.addAll(Arrays.asList(options));
    int port = serve(descriptors, args.toArray(new String[0]));
    try (StandInPlayer player = StandInPlayer.start("--artist", "Band", "--title", "Song");
         LocalUsers.Attack running = LocalUsers.Attack.start(
             LocalUsers.ATTACKER, attack.of(port, token == null ? "" : token))) {
      // Again and again while the attack goes on, as a streamer's overlay asks.
      for (int probe = 0; probe < 3; probe++) {
        assertTellsWhatPlays(port, "probe " + probe + " during the attack");
        Thread.sleep(3000);
      }
    }
  }

  /**
   * Within a generous bound, the JSON tells that Song plays (not that the player is not running)
   * and a new event stream starts with it.
   */
  private void assertTellsWhatPlays(int port, String what) throws Exception {
    String playing = Json.of(Reading.playing(Track.of("Band", "Song", ""))) + "\n";
    long deadline = System.nanoTime() + TimeUnit.SECONDS.toNanos(20);
    List<String> seen = new ArrayList<>();
    boolean json = false;
    while (System.nanoTime() < deadline) {
      try {
        if (!json) {
          HttpProbe.Response response = HttpProbe.get(port, withToken("/now-playing.json"));
          json = response.status == 200 && response.body.equals(playing);
          seen.add(response.toString());
        } else if (streamStartsWith(port, "\"title\":\"Song\"")) {
          return;
        } else {
          seen.add("an event stream without the track");
        }
      } catch (IOException e) {
        seen.add(e.toString());
      }
      Thread.sleep(100);
    }
    throw new AssertionError(what + ": not told within 20 s; last answers "
        + seen.subList(Math.max(0, seen.size() - 5), seen.size()));
  }

  /** Whether a new event stream's first reading holds {@code text}, within 5 s. */
  private boolean streamStartsWith(int port, String text) throws IOException {
    try (Socket socket = new Socket()) {
      socket.connect(new InetSocketAddress(InetAddress.getLoopbackAddress(), port), 5000);
      socket.setSoTimeout(5000);
      socket.getOutputStream().write(
          ("GET " + withToken("/events") + " HTTP/1.1\r\nHost: 127.0.0.1:" + port + "\r\n\r\n")
              .getBytes(StandardCharsets.US_ASCII));
      InputStream in = socket.getInputStream();
      StringBuilder received = new StringBuilder();
      byte[] buffer = new byte[4096];
      for (int n; (n = in.read(buffer)) > 0;) {
        received.append(new String(buffer, 0, n, StandardCharsets.UTF_8));
        if (!received.toString().startsWith("HTTP/1.1 200")) {
          return false;
        }
        int data = received.indexOf("data: ");
        if (data >= 0 && received.indexOf("\n", data) >= 0) {
          return received.substring(data, received.indexOf("\n", data)).contains(text);
        }
      }
      return false;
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
