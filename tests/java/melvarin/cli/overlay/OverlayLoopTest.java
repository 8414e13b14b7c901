package melvarin.cli.overlay;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.ByteArrayOutputStream;
import java.io.IOException;
import java.io.InputStream;
import java.io.PrintStream;
import java.net.InetAddress;
import java.net.Socket;
import java.net.SocketException;
import java.util.concurrent.atomic.AtomicInteger;
import java.util.concurrent.atomic.AtomicReference;
import melvarin.Reading;
import melvarin.Track;
import org.junit.jupiter.api.AfterEach;
import org.junit.jupiter.api.Test;

/**
 * The overlay server's loop and its looks at the player: it sleeps until its next deadline, and
 * the looks slow down while nobody can see them. Each case counts wake-ups or looks between two
 * events that it waits for (a heartbeat, a connection closed at its head's limit), so a loop that
 * ticks, or looks at one pace whoever sees them, is told apart by a wide margin.
 */
class OverlayLoopTest {
  private static final Reading PLAYING = Reading.playing(Track.of("Band", "Song", "Best"));
  private static final Reading OTHER = Reading.playing(Track.of("Band", "Other", "Best"));

  private OverlayServer server;

  @AfterEach
  void close() {
    if (server != null) {
      server.close();
    }
  }

  @Test
  void withOneQuietStreamTheLoopSleepsUntilTheHeartbeat() throws Exception {
    OverlaySettings settings = new OverlaySettings();
    settings.heartbeatMillis = 2000;
    server = OverlayServer.start(settings);
    try (HttpProbe.EventStream events = new HttpProbe.EventStream(server.port())) {
      assertEquals("{\"state\":\"not_running\"}", events.nextData(30_000));
      long before = server.turns();
      assertEquals(": keep-alive", events.next(30_000));
      long turns = server.turns() - before;
      // The heartbeat's own turn, and a few for the stream's start; a tick of 100 ms gives 20.
      assertTrue(turns <= 6, () -> turns + " wake-ups in a heartbeat's 2 s of silence");
    }
  }

  @Test
  void looksSlowDownWhileNoStreamSeesThemAndComeAtTheIntervalWhileOneDoes() throws Exception {
    AtomicInteger looks = new AtomicInteger();
    AtomicReference<Reading> reading = new AtomicReference<>(PLAYING);
    OverlaySettings settings = new OverlaySettings();
    settings.initial = PLAYING;
    settings.heartbeatMillis = 2000;
    settings.looks = new Looks(() -> {
      looks.incrementAndGet();
      return reading.get();
    }, 50, new PrintStream(new ByteArrayOutputStream(), true, "UTF-8"));
    server = OverlayServer.start(settings);

    // No stream: a connection that sends no head is closed at its limit (5 s), with a look a
    // second meanwhile; at the interval of 50 ms there would be a hundred.
    int unseenBefore = looks.get();
    waitForClose(server.port());
    int unseen = looks.get() - unseenBefore;
    assertTrue(unseen <= 12, () -> unseen + " looks in 5 s while no stream sees them");

    // A stream: the looks come every 50 ms, some forty in the 2 s before the heartbeat, and the
    // stream hears a change.
    try (HttpProbe.EventStream events = new HttpProbe.EventStream(server.port())) {
      assertTrue(events.nextData(30_000).contains("\"title\":\"Song\""));
      int seenBefore = looks.get();
      assertEquals(": keep-alive", events.next(30_000));
      int seen = looks.get() - seenBefore;
      assertTrue(seen >= 15, () -> seen + " looks in 2 s while a stream sees them");
      reading.set(OTHER);
      assertTrue(events.nextData(30_000).contains("\"title\":\"Other\""));

      // The player stops: nobody sees the looks, though the stream is there.
      reading.set(Reading.NOT_RUNNING);
      assertEquals("{\"state\":\"not_running\"}", events.nextData(30_000));
      int stoppedBefore = looks.get();
      assertEquals(": keep-alive", events.next(30_000));
      int stopped = looks.get() - stoppedBefore;
      assertTrue(stopped <= 6, () -> stopped + " looks in 2 s while the player is not running");
    }
  }

  @Test
  void aFileToKeepSeesTheLooksWithoutAStream() throws Exception {
    AtomicInteger looks = new AtomicInteger();
    OverlaySettings settings = new OverlaySettings();
    settings.initial = PLAYING;
    settings.keepsFile = true;
    settings.looks = new Looks(() -> {
      looks.incrementAndGet();
      return PLAYING;
    }, 50, new PrintStream(new ByteArrayOutputStream(), true, "UTF-8"));
    server = OverlayServer.start(settings);
    int before = looks.get();
    waitForClose(server.port());
    int seen = looks.get() - before;
    assertTrue(seen >= 30, () -> seen + " looks in 5 s with a file to keep");
  }

  /** Connects, sends nothing, and waits until the server closes the connection. */
  private static void waitForClose(int port) throws IOException {
    try (Socket socket = new Socket(InetAddress.getLoopbackAddress(), port)) {
      socket.setSoTimeout(60_000);
      InputStream in = socket.getInputStream();
      try {
        while (in.read() >= 0) {
          // An answer to no request: read to its end.
        }
      } catch (SocketException e) {
        // Closed with a reset.
      }
    }
  }
}
