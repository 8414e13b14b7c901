package melvarin.cli;

import com.sun.net.httpserver.Headers;
import com.sun.net.httpserver.HttpExchange;
import com.sun.net.httpserver.HttpServer;
import java.io.ByteArrayOutputStream;
import java.io.IOException;
import java.io.InputStream;
import java.io.OutputStream;
import java.io.UnsupportedEncodingException;
import java.net.InetAddress;
import java.net.InetSocketAddress;
import java.net.NetworkInterface;
import java.net.SocketException;
import java.net.URLDecoder;
import java.nio.charset.StandardCharsets;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.Collections;
import java.util.HashSet;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Locale;
import java.util.Map;
import java.util.Set;
import java.util.concurrent.ArrayBlockingQueue;
import java.util.concurrent.BlockingQueue;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.Executors;
import java.util.concurrent.ThreadFactory;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.atomic.AtomicInteger;
import melvarin.Reading;

/**
 * The overlay server of {@code --serve}: a page for a browser source in streaming software, the
 * reading as JSON, and a stream of Server-Sent Events that tells of each change. It runs on the
 * JDK's {@code com.sun.net.httpserver}; {@link #publish} hands it each new reading.
 *
 * <p>Safe by default, since any web page the user visits may send requests to it: it answers only
 * requests whose {@code Host} header names the address it listens on or {@code localhost} (so a
 * page on a rebound DNS name learns nothing), sends no {@code Access-Control-Allow-Origin} unless
 * told an origin, serves its page under a Content-Security-Policy that allows only its own script
 * and style, and hands the track's strings to the page only inside JSON, which the page's script
 * shows as text.
 *
 * <p>Its threads are bounded: a fixed pool answers requests, and each event-stream client, of
 * which there are at most {@code maxClients}, has one writer thread and a bounded queue. When a
 * client's queue is full (it stopped reading) the client is dropped: its writer is interrupted,
 * which closes its connection. Publishing never waits on a client.
 */
final class OverlayServer implements AutoCloseable {
  /** Event-stream clients at once unless told otherwise. */
  static final int DEFAULT_MAX_CLIENTS = 64;
  /** The most event-stream clients that {@code --max-clients} may allow. */
  static final int MAX_MAX_CLIENTS = 1000;
  /** How long an event stream may be silent before a comment line keeps it open. */
  static final long HEARTBEAT_MILLIS = 15_000;
  /** Events that may wait for one client before it is dropped. */
  static final int QUEUE_CAPACITY = 16;
  /** The threads that answer requests. */
  static final int REQUEST_THREADS = 4;
  /** The largest style sheet that {@code --css} may give. */
  static final int MAX_CSS_BYTES = 1 << 20;
  /** The smallest font size that the page's {@code size} parameter takes, in pixels. */
  static final int MIN_SIZE = 8;
  /** The largest font size that the page's {@code size} parameter takes, in pixels. */
  static final int MAX_SIZE = 400;
  /** The colour names that the page's {@code color} parameter takes, beside #rgb forms. */
  static final List<String> COLOR_NAMES = Collections.unmodifiableList(
      Arrays.asList("white", "black", "silver", "gray", "red", "orange", "gold", "yellow", "lime",
          "green", "cyan", "blue", "navy", "purple", "magenta", "pink", "transparent"));

  static final String CONTENT_SECURITY_POLICY = "default-src 'none'; script-src 'self'; "
      + "style-src 'self'; connect-src 'self'; base-uri 'none'; "
      + "form-action 'none'; frame-ancestors 'none'";

  // Not a package name, so that the module holds no package but melvarin.
  private static final String RESOURCES = "overlay-page/";
  private static final String HEARTBEAT = ": keep-alive\n\n";
  private static final String STREAM_START = "retry: 2000\n\n";

  /** What the server serves and to whom. */
  static final class Settings {
    /** The address to listen on; port 0 picks a free port. */
    InetSocketAddress address = new InetSocketAddress(InetAddress.getLoopbackAddress(), 0);
    /** The host as the user wrote it, for the printed address and the Host check; or null. */
    String host;
    /** The page's text for a track. */
    Template template = Template.parse(NowPlaying.DEFAULT_FORMAT);
    /** A style sheet that replaces the built-in one, or null. */
    byte[] css;
    /** The one origin that may read the JSON and the events from its pages, or null. */
    String allowOrigin;
    /** Event-stream clients at once; more are turned away with 503. */
    int maxClients = DEFAULT_MAX_CLIENTS;
    /** How long an event stream may be silent before a comment line. */
    long heartbeatMillis = HEARTBEAT_MILLIS;
  }

  private final Settings settings;
  private final HttpServer server;
  private final ExecutorService requests;
  private final Set<String> hosts;
  private final String url;
  private final byte[] page;
  private final byte[] script;
  private final byte[] style;
  private final Object lock = new Object();
  private final List<Client> clients = new ArrayList<>();
  private String current;
  private String currentJson;
  private boolean closed;

  private OverlayServer(Settings settings, HttpServer server, ExecutorService requests)
      throws IOException {
    this.settings = settings;
    this.server = server;
    this.requests = requests;
    this.page = resource("index.html");
    this.script = resource("overlay.js");
    this.style = settings.css != null ? settings.css.clone() : resource("overlay.css");
    InetSocketAddress bound = server.getAddress();
    this.hosts = hostHeaders(settings.host, bound);
    String name = settings.host != null ? settings.host : literal(bound.getAddress());
    if (name.indexOf(':') >= 0) {
      name = "[" + name + "]";
    }
    this.url = "http://" + name + ":" + bound.getPort() + "/";
    publish(Reading.NOT_RUNNING);
  }

  /**
   * Listens and serves until {@link #close()}.
   *
   * @throws IOException if it cannot listen on the address
   */
  static OverlayServer start(Settings settings) throws IOException {
    if (settings.maxClients < 1) {
      throw new IllegalArgumentException("maxClients must be positive: " + settings.maxClients);
    }
    HttpServer server = HttpServer.create(settings.address, 50);
    ExecutorService requests =
        Executors.newFixedThreadPool(REQUEST_THREADS, daemons("melvarin-overlay-request"));
    OverlayServer overlay;
    try {
      overlay = new OverlayServer(settings, server, requests);
    } catch (IOException | RuntimeException e) {
      server.stop(0);
      requests.shutdownNow();
      throw e;
    }
    server.createContext("/", overlay::handle);
    server.setExecutor(requests);
    server.start();
    return overlay;
  }

  private static ThreadFactory daemons(String name) {
    AtomicInteger count = new AtomicInteger();
    return task -> {
      Thread thread = new Thread(task, name + "-" + count.incrementAndGet());
      thread.setDaemon(true);
      return thread;
    };
  }

  private static byte[] resource(String name) throws IOException {
    try (InputStream in = OverlayServer.class.getResourceAsStream(RESOURCES + name)) {
      if (in == null) {
        throw new IOException("the overlay's " + name + " is missing from the jar");
      }
      ByteArrayOutputStream bytes = new ByteArrayOutputStream();
      byte[] buffer = new byte[8192];
      for (int n; (n = in.read(buffer)) > 0;) {
        bytes.write(buffer, 0, n);
      }
      return bytes.toByteArray();
    }
  }

  private static String literal(InetAddress address) {
    String text = address.getHostAddress();
    int zone = text.indexOf('%');
    return (zone >= 0 ? text.substring(0, zone) : text).toLowerCase(Locale.ROOT);
  }

  /** The Host header values to answer: each name of the listening address, with its port. */
  private static Set<String> hostHeaders(String host, InetSocketAddress bound) throws IOException {
    Set<String> names = new HashSet<>();
    names.add("localhost");
    if (host != null) {
      names.add(host.toLowerCase(Locale.ROOT));
    }
    InetAddress address = bound.getAddress();
    names.add(literal(address));
    if (address.isAnyLocalAddress()) {
      // Listening on every address: a client names whichever of this machine's addresses it
      // reached it by.
      try {
        for (NetworkInterface face : Collections.list(NetworkInterface.getNetworkInterfaces())) {
          for (InetAddress local : Collections.list(face.getInetAddresses())) {
            names.add(literal(local));
          }
        }
      } catch (SocketException e) {
        throw new IOException("cannot list this machine's addresses: " + e.getMessage(), e);
      }
    }
    Set<String> headers = new HashSet<>();
    for (String name : names) {
      headers.add((name.indexOf(':') >= 0 ? "[" + name + "]" : name) + ":" + bound.getPort());
    }
    return Collections.unmodifiableSet(headers);
  }

  /** The page's address, such as {@code http://127.0.0.1:8080/}. */
  String url() {
    return url;
  }

  /** The port it listens on. */
  int port() {
    return server.getAddress().getPort();
  }

  /** The event-stream clients connected now. */
  int clients() {
    synchronized (lock) {
      return clients.size();
    }
  }

  /**
   * Makes {@code reading} the current one and sends it to every event-stream client. Never
   * waits: a client whose queue is full is dropped.
   */
  void publish(Reading reading) {
    String json = Json.of(reading);
    StringBuilder event = Json.reading(new StringBuilder("data: "), reading);
    if (reading.isPlaying()) {
      event.setLength(event.length() - 1);
      Json.member(event.append(','), "text", settings.template.format(reading.track().get()))
          .append('}');
    }
    String text = event.append("\n\n").toString();
    List<Client> dropped = new ArrayList<>();
    synchronized (lock) {
      current = text;
      currentJson = json;
      for (Client client : clients) {
        if (!client.queue.offer(text)) {
          dropped.add(client);
        }
      }
      clients.removeAll(dropped);
    }
    for (Client client : dropped) {
      client.drop();
    }
  }

  // Requests.

  private void handle(HttpExchange exchange) throws IOException {
    boolean handedOver = false;
    try {
      Headers headers = exchange.getResponseHeaders();
      headers.set("Content-Security-Policy", CONTENT_SECURITY_POLICY);
      headers.set("X-Content-Type-Options", "nosniff");
      headers.set("Referrer-Policy", "no-referrer");
      headers.set("Cache-Control", "no-store");
      List<String> host = exchange.getRequestHeaders().get("Host");
      if (host == null || host.size() != 1
          || !hosts.contains(host.get(0).trim().toLowerCase(Locale.ROOT))) {
        text(exchange, 403, "This server answers only requests for " + url + "\n");
        return;
      }
      String method = exchange.getRequestMethod();
      if (!method.equals("GET") && !method.equals("HEAD")) {
        headers.set("Allow", "GET, HEAD");
        text(exchange, 405, "Only GET and HEAD.\n");
        return;
      }
      String path = exchange.getRequestURI().getRawPath();
      switch (path == null ? "" : path) {
        case "/":
          String problem = pageParameters(exchange.getRequestURI().getRawQuery());
          if (problem != null) {
            text(exchange, 400, problem + "\n");
          } else {
            send(exchange, 200, "text/html; charset=utf-8", page);
          }
          break;
        case "/overlay.js":
          send(exchange, 200, "text/javascript; charset=utf-8", script);
          break;
        case "/overlay.css":
          send(exchange, 200, "text/css; charset=utf-8", style);
          break;
        case "/now-playing.json":
          allowOrigin(headers);
          String json;
          synchronized (lock) {
            json = currentJson;
          }
          send(exchange, 200, "application/json; charset=utf-8",
              (json + "\n").getBytes(StandardCharsets.UTF_8));
          break;
        case "/events":
          allowOrigin(headers);
          handedOver = events(exchange);
          break;
        default:
          text(exchange, 404, "Not found. The overlay is at " + url + "\n");
          break;
      }
    } finally {
      if (!handedOver) {
        exchange.close();
      }
    }
  }

  private void allowOrigin(Headers headers) {
    if (settings.allowOrigin != null) {
      headers.set("Access-Control-Allow-Origin", settings.allowOrigin);
      headers.set("Vary", "Origin");
    }
  }

  private static void text(HttpExchange exchange, int status, String body) throws IOException {
    send(exchange, status, "text/plain; charset=utf-8", body.getBytes(StandardCharsets.UTF_8));
  }

  private static void send(HttpExchange exchange, int status, String type, byte[] body)
      throws IOException {
    exchange.getResponseHeaders().set("Content-Type", type);
    if (exchange.getRequestMethod().equals("HEAD")) {
      exchange.getResponseHeaders().set("Content-Length", Integer.toString(body.length));
      exchange.sendResponseHeaders(status, -1);
      return;
    }
    exchange.sendResponseHeaders(status, body.length == 0 ? -1 : body.length);
    try (OutputStream out = exchange.getResponseBody()) {
      out.write(body);
    }
  }

  /**
   * Checks the page's query parameters as its script will read them: {@code size} a whole number
   * of pixels, {@code color} a #rgb, #rgba, #rrggbb or #rrggbbaa colour or one of {@link
   * #COLOR_NAMES}, {@code align} left, center or right. Others are ignored.
   *
   * @return what is wrong, or null
   */
  static String pageParameters(String rawQuery) {
    if (rawQuery == null || rawQuery.isEmpty()) {
      return null;
    }
    Map<String, String> parameters = new LinkedHashMap<>();
    for (String pair : rawQuery.split("&", -1)) {
      int equals = pair.indexOf('=');
      String name = decode(equals < 0 ? pair : pair.substring(0, equals));
      String value = equals < 0 ? "" : decode(pair.substring(equals + 1));
      if (name == null || value == null) {
        return "The query is not well-formed.";
      }
      if (parameters.put(name, value) != null
          && (name.equals("size") || name.equals("color") || name.equals("align"))) {
        return "The parameter " + name + " is given twice.";
      }
    }
    String size = parameters.get("size");
    if (size != null && !validSize(size)) {
      return "size: a whole number of pixels from " + MIN_SIZE + " to " + MAX_SIZE + ".";
    }
    String color = parameters.get("color");
    if (color != null && !validColor(color)) {
      return "color: #rgb, #rgba, #rrggbb, #rrggbbaa or one of " + String.join(", ", COLOR_NAMES)
          + ".";
    }
    String align = parameters.get("align");
    if (align != null && !align.matches("left|center|right")) {
      return "align: left, center or right.";
    }
    return null;
  }

  private static String decode(String text) {
    try {
      return URLDecoder.decode(text, "UTF-8");
    } catch (IllegalArgumentException | UnsupportedEncodingException e) {
      return null;
    }
  }

  private static boolean validSize(String size) {
    if (!size.matches("[0-9]{1,3}")) {
      return false;
    }
    int pixels = Integer.parseInt(size);
    return pixels >= MIN_SIZE && pixels <= MAX_SIZE;
  }

  private static boolean validColor(String color) {
    return color.matches("#([0-9a-fA-F]{3,4}|[0-9a-fA-F]{6}|[0-9a-fA-F]{8})")
        || COLOR_NAMES.contains(color);
  }

  // The event stream.

  /** Starts an event stream; true when a client's writer owns the exchange now. */
  private boolean events(HttpExchange exchange) throws IOException {
    Headers headers = exchange.getResponseHeaders();
    if (exchange.getRequestMethod().equals("HEAD")) {
      headers.set("Content-Type", "text/event-stream; charset=utf-8");
      exchange.sendResponseHeaders(200, -1);
      return false;
    }
    Client client = new Client(exchange, settings.heartbeatMillis);
    synchronized (lock) {
      if (closed || clients.size() >= settings.maxClients) {
        client = null;
      } else {
        client.queue.add(STREAM_START);
        client.queue.add(current);
        clients.add(client);
      }
    }
    if (client == null) {
      headers.set("Retry-After", "10");
      text(exchange, 503, "Too many event-stream clients.\n");
      return false;
    }
    try {
      headers.set("Content-Type", "text/event-stream; charset=utf-8");
      headers.set("X-Accel-Buffering", "no");
      exchange.sendResponseHeaders(200, 0);
    } catch (IOException | RuntimeException e) {
      remove(client);
      throw e;
    }
    client.thread.start();
    return true;
  }

  private void remove(Client client) {
    synchronized (lock) {
      clients.remove(client);
    }
  }

  /** One event-stream client: a bounded queue and the thread that writes it out. */
  private final class Client implements Runnable {
    final BlockingQueue<String> queue = new ArrayBlockingQueue<>(QUEUE_CAPACITY);
    final Thread thread;
    private final HttpExchange exchange;
    private final long heartbeatMillis;
    private volatile boolean dropped;

    Client(HttpExchange exchange, long heartbeatMillis) {
      this.exchange = exchange;
      this.heartbeatMillis = heartbeatMillis;
      this.thread = new Thread(this, "melvarin-overlay-client");
      thread.setDaemon(true);
    }

    /**
     * Ends the client from another thread. The interrupt closes its connection even while its
     * writer is blocked in a write to it (the server's connections are interruptible channels).
     */
    void drop() {
      dropped = true;
      thread.interrupt();
    }

    @Override
    public void run() {
      try {
        OutputStream out = exchange.getResponseBody();
        while (!dropped && !Thread.currentThread().isInterrupted()) {
          String event = queue.poll(heartbeatMillis, TimeUnit.MILLISECONDS);
          out.write((event != null ? event : HEARTBEAT).getBytes(StandardCharsets.UTF_8));
          out.flush();
        }
      } catch (IOException | InterruptedException e) {
        // The client went away or was dropped.
      } finally {
        remove(this);
        // Closing ends the chunked body with a write: with the interrupt set, a client that
        // does not read cannot hold this thread there, since the write closes the connection.
        Thread.currentThread().interrupt();
        try {
          exchange.close();
        } catch (RuntimeException e) {
          // Already closed.
        }
      }
    }
  }

  /** Stops listening, ends every event stream and waits for their writers to end. */
  @Override
  public void close() {
    List<Client> ending;
    synchronized (lock) {
      closed = true;
      ending = new ArrayList<>(clients);
      clients.clear();
    }
    server.stop(0);
    for (Client client : ending) {
      client.drop();
    }
    boolean interrupted = false;
    for (Client client : ending) {
      try {
        client.thread.join(TimeUnit.SECONDS.toMillis(5));
      } catch (InterruptedException e) {
        interrupted = true;
      }
    }
    requests.shutdownNow();
    if (interrupted) {
      Thread.currentThread().interrupt();
    }
  }

  /** Whether {@code address} is one that only this machine reaches. */
  static boolean isLoopback(InetAddress address) {
    return address.isLoopbackAddress();
  }
}
