package melvarin.cli;

import java.io.ByteArrayOutputStream;
import java.io.IOException;
import java.io.InputStream;
import java.io.UnsupportedEncodingException;
import java.net.InetAddress;
import java.net.InetSocketAddress;
import java.net.NetworkInterface;
import java.net.SocketException;
import java.net.StandardSocketOptions;
import java.net.URLDecoder;
import java.nio.ByteBuffer;
import java.nio.channels.ClosedChannelException;
import java.nio.channels.SelectionKey;
import java.nio.channels.Selector;
import java.nio.channels.ServerSocketChannel;
import java.nio.channels.SocketChannel;
import java.nio.charset.StandardCharsets;
import java.nio.file.DirectoryStream;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.security.MessageDigest;
import java.util.ArrayDeque;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.Collections;
import java.util.HashSet;
import java.util.Iterator;
import java.util.LinkedHashMap;
import java.util.LinkedHashSet;
import java.util.List;
import java.util.Locale;
import java.util.Map;
import java.util.Set;
import java.util.concurrent.ConcurrentLinkedQueue;
import java.util.concurrent.TimeUnit;
import melvarin.Reading;

/**
 * The overlay server of {@code --serve}: a page for a browser source in streaming software, the
 * reading as JSON, and a stream of Server-Sent Events that tells of each change. {@link #publish}
 * hands it each new reading.
 *
 * <p>Safe by default, since any web page the user visits, and any process on the machine, may
 * send requests to it: it answers only requests whose {@code Host} header names the address it
 * listens on or {@code localhost} (so a page on a rebound DNS name learns nothing); it refuses,
 * with 403 and before the request takes anything, requests from pages of other origins (by their
 * {@code Origin} and {@code Sec-Fetch-Site} headers) but for the one origin it is told, and every
 * request for the page, the JSON or the stream that lacks its token when it has one; it sends no
 * {@code Access-Control-Allow-Origin} unless told an origin, serves its page under a
 * Content-Security-Policy that allows only its own script and style and no framing, and hands the
 * track's strings to the page only inside JSON, which the page's script shows as text.
 *
 * <p>One thread serves every connection, without blocking, so no connection can hold it: a
 * connection has {@link #HEAD_MILLIS} to send its request head of at most {@link #MAX_HEAD_BYTES}
 * bytes, and each answer closes its connection. The connections it keeps are bounded (the event
 * streams' limit and {@link #SPARE_CONNECTIONS} more, less where the process's descriptor limit
 * leaves less room than that, keeping {@link #DESCRIPTOR_RESERVE} descriptors free for the rest of
 * the tool); when they are all taken, the oldest connection that is no event stream gives way to
 * the new one, unless it is still sending its head and the head has arrived meanwhile. An
 * event-stream client that closes its end is dropped at once; one that stops reading is dropped
 * once {@link #QUEUE_CAPACITY} events wait for it, or when it has taken no byte for {@link
 * #STALL_MILLIS}. Publishing never waits on a client.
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
  /** The largest style sheet that {@code --css} may give. */
  static final int MAX_CSS_BYTES = 1 << 20;
  /** How long a connection may take to send its request head. */
  static final long HEAD_MILLIS = 5_000;
  /** The largest request head: the request line and the headers. */
  static final int MAX_HEAD_BYTES = 8192;
  /** How long a connection that is sent something may take no byte of it before it is closed. */
  static final long STALL_MILLIS = 30_000;
  /** Connections beside the event streams: requests under way. */
  static final int SPARE_CONNECTIONS = 64;
  /** Descriptors that the server's connections leave free for the rest of the process. */
  static final int DESCRIPTOR_RESERVE = 64;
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
  /**
   * Connections accepted at most per turn of the loop, so that the others are served too. A
   * connection closed in a turn keeps its descriptor until the next turn's select: this many stay
   * well inside the descriptors kept free.
   */
  private static final int ACCEPTS_PER_TURN = DESCRIPTOR_RESERVE / 2;
  /** How long a closing connection may take to send what it still sends, after its answer. */
  private static final long DRAIN_MILLIS = 2_000;
  /** How long the loop waits before it looks at deadlines again. */
  private static final long TICK_MILLIS = 100;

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
    /**
     * The secret that requests for the page, the JSON and the events must give as their
     * {@code token} parameter, or null for none.
     */
    String token;
    /** Event-stream clients at once; more are turned away with 503. */
    int maxClients = DEFAULT_MAX_CLIENTS;
    /** How long an event stream may be silent before a comment line. */
    long heartbeatMillis = HEARTBEAT_MILLIS;
  }

  private final Settings settings;
  private final Selector selector;
  private final ServerSocketChannel listener;
  private final Thread loop;
  private final Set<String> hosts;
  private final Set<String> origins;
  private final String url;
  private final byte[] page;
  private final byte[] script;
  private final byte[] style;
  /** The connections open now, oldest first; only the loop's thread touches them. */
  private final Set<Connection> connections = new LinkedHashSet<>();
  private final List<Connection> streams = new ArrayList<>();
  private final int maxConnections;
  private final ConcurrentLinkedQueue<String> published = new ConcurrentLinkedQueue<>();
  private final Object lock = new Object();
  private volatile String current;
  /** The last reading sent to the streams, for a new stream to start with; the loop's own. */
  private String lastBroadcast;
  private volatile String currentJson;
  private volatile int clientCount;
  private volatile boolean closed;
  private long acceptPausedUntil;

  private OverlayServer(Settings settings, Selector selector, ServerSocketChannel listener)
      throws IOException {
    this.settings = settings;
    this.selector = selector;
    this.listener = listener;
    this.page = resource("index.html");
    this.script = resource("overlay.js");
    this.style = settings.css != null ? settings.css.clone() : resource("overlay.css");
    InetSocketAddress bound = (InetSocketAddress) listener.getLocalAddress();
    this.hosts = hostHeaders(settings.host, bound);
    Set<String> own = new HashSet<>();
    for (String host : hosts) {
      own.add("http://" + host);
    }
    this.origins = Collections.unmodifiableSet(own);
    String name = settings.host != null ? settings.host : literal(bound.getAddress());
    if (name.indexOf(':') >= 0) {
      name = "[" + name + "]";
    }
    this.url = "http://" + name + ":" + bound.getPort() + "/";
    long room = descriptorRoom();
    long wanted = (long) settings.maxClients + SPARE_CONNECTIONS;
    this.maxConnections = (int) Math.max(8, Math.min(wanted, room - DESCRIPTOR_RESERVE));
    publish(Reading.NOT_RUNNING);
    this.lastBroadcast = current;
    this.loop = new Thread(this::serve, "melvarin-overlay");
    loop.setDaemon(true);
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
    Selector selector = Selector.open();
    ServerSocketChannel listener = null;
    OverlayServer overlay;
    try {
      listener = ServerSocketChannel.open();
      listener.setOption(StandardSocketOptions.SO_REUSEADDR, true);
      // Room for a burst of connections while the loop is busy: one that waits in a full queue
      // is retried by its client's system only after a second or more.
      listener.bind(settings.address, 4096);
      listener.configureBlocking(false);
      overlay = new OverlayServer(settings, selector, listener);
      listener.register(selector, SelectionKey.OP_ACCEPT);
    } catch (IOException | RuntimeException e) {
      if (listener != null) {
        listener.close();
      }
      selector.close();
      throw e;
    }
    overlay.loop.start();
    return overlay;
  }

  /**
   * How many more descriptors this process may open, from Linux's {@code /proc/self}: its limit
   * less those open now. Elsewhere there is no such small limit to keep away from.
   */
  static long descriptorRoom() {
    Path limits = Paths.get("/proc/self/limits");
    if (!Files.isReadable(limits)) {
      return Long.MAX_VALUE;
    }
    try {
      long limit = Long.MAX_VALUE;
      for (String line : Files.readAllLines(limits, StandardCharsets.UTF_8)) {
        if (line.startsWith("Max open files")) {
          String[] fields = line.substring("Max open files".length()).trim().split("\\s+");
          if (fields[0].matches("[0-9]+")) {
            limit = Long.parseLong(fields[0]);
          }
        }
      }
      long open = 0;
      try (DirectoryStream<Path> entries = Files.newDirectoryStream(Paths.get("/proc/self/fd"))) {
        for (Path ignored : entries) {
          open++;
        }
      }
      return limit == Long.MAX_VALUE ? limit : limit - open;
    } catch (IOException | RuntimeException e) {
      return Long.MAX_VALUE;
    }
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

  /** The page's address with its token, to give to the streaming software. */
  String pageUrl() {
    return settings.token == null ? url : url + "?token=" + settings.token;
  }

  /** The port it listens on. */
  int port() {
    return ((InetSocketAddress) listener.socket().getLocalSocketAddress()).getPort();
  }

  /** The event-stream clients connected now. */
  int clients() {
    return clientCount;
  }

  /** The most connections it keeps at once. */
  int maxConnections() {
    return maxConnections;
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
    synchronized (lock) {
      current = text;
      currentJson = json;
      if (loop != null) {
        published.add(text);
      }
    }
    if (loop != null) {
      selector.wakeup();
    }
  }

  // The loop.

  private void serve() {
    try {
      while (!closed) {
        selector.select(TICK_MILLIS);
        long now = System.nanoTime();
        for (Iterator<SelectionKey> keys = selector.selectedKeys().iterator(); keys.hasNext();) {
          SelectionKey key = keys.next();
          keys.remove();
          if (!key.isValid()) {
            continue;
          }
          if (key.attachment() == null) {
            accept(now);
          } else {
            Connection connection = (Connection) key.attachment();
            try {
              if (key.isReadable()) {
                connection.readable(now);
              }
              if (key.isValid() && key.isWritable()) {
                connection.flush(now);
              }
            } catch (IOException | RuntimeException e) {
              connection.close();
            }
          }
        }
        broadcast(now);
        expire(now);
        if (acceptPausedUntil != 0 && now - acceptPausedUntil >= 0) {
          acceptPausedUntil = 0;
          listener.keyFor(selector).interestOps(SelectionKey.OP_ACCEPT);
        }
      }
    } catch (IOException | RuntimeException e) {
      // The selector failed: nothing more can be served.
    } finally {
      for (Connection connection : new ArrayList<>(connections)) {
        connection.close();
      }
      try {
        listener.close();
        selector.close();
      } catch (IOException e) {
        // Closed as far as it goes.
      }
    }
  }

  private void accept(long now) {
    for (int i = 0; i < ACCEPTS_PER_TURN; i++) {
      SocketChannel channel;
      try {
        channel = listener.accept();
      } catch (IOException e) {
        // Out of descriptors after all (another part of the process took them): wait a moment
        // rather than spin on a connection that cannot be taken.
        listener.keyFor(selector).interestOps(0);
        acceptPausedUntil = now + TimeUnit.MILLISECONDS.toNanos(TICK_MILLIS);
        return;
      }
      if (channel == null) {
        return;
      }
      if (connections.size() >= maxConnections && !makeRoom(now)) {
        closeQuietly(channel);
        continue;
      }
      try {
        channel.configureBlocking(false);
        channel.setOption(StandardSocketOptions.TCP_NODELAY, true);
        Connection connection = new Connection(channel, now);
        connection.key = channel.register(selector, SelectionKey.OP_READ, connection);
        connections.add(connection);
      } catch (IOException | RuntimeException e) {
        closeQuietly(channel);
      }
    }
  }

  /**
   * Closes the oldest connection that is not an event stream: one still sending its head, unless
   * its head has come in meanwhile (it is answered, and the next oldest is tried), or one that
   * was answered and has not taken its answer or closed its end yet.
   */
  private boolean makeRoom(long now) {
    for (Connection connection : new ArrayList<>(connections)) {
      if (connection.state == State.STREAM) {
        continue;
      }
      if (connection.state == State.HEAD) {
        try {
          connection.readable(now);
        } catch (IOException | RuntimeException e) {
          connection.close();
          return true;
        }
        if (!connections.contains(connection)) {
          return true;
        }
        if (connection.state != State.HEAD) {
          // Answered just now: it keeps its place for the moment.
          continue;
        }
      }
      connection.close();
      return true;
    }
    return connections.size() < maxConnections;
  }

  private void broadcast(long now) {
    for (String text; (text = published.poll()) != null;) {
      lastBroadcast = text;
      byte[] event = text.getBytes(StandardCharsets.UTF_8);
      for (Connection stream : new ArrayList<>(streams)) {
        stream.event(event, now);
      }
    }
  }

  private void expire(long now) {
    for (Connection connection : new ArrayList<>(connections)) {
      connection.expire(now);
    }
  }

  private static void closeQuietly(SocketChannel channel) {
    try {
      channel.close();
    } catch (IOException e) {
      // Closed as far as it goes.
    }
  }

  private enum State {
    /** Reading the request head. */
    HEAD,
    /** Sending an answer, then closing. */
    ANSWER,
    /** Answered: reading what the client still sends until it closes, then closing. */
    DRAIN,
    /** An event stream. */
    STREAM
  }

  /** One connection: its request head, what is still to be sent, and its deadlines. */
  private final class Connection {
    final SocketChannel channel;
    SelectionKey key;
    State state = State.HEAD;
    final ByteBuffer head = ByteBuffer.allocate(MAX_HEAD_BYTES);
    final ArrayDeque<ByteBuffer> output = new ArrayDeque<>();
    /** Events waiting for this stream's client. */
    int queued;
    /** The head of a stream's answer, which is no event. */
    ByteBuffer streamHead;
    boolean chunked;
    long deadline;
    long lastProgress;
    long lastSent;

    Connection(SocketChannel channel, long now) {
      this.channel = channel;
      this.deadline = now + TimeUnit.MILLISECONDS.toNanos(HEAD_MILLIS);
      this.lastProgress = now;
    }

    void readable(long now) throws IOException {
      if (state == State.HEAD) {
        int n = channel.read(head);
        if (n < 0) {
          close();
          return;
        }
        int end = headEnd();
        if (end >= 0) {
          answer(new String(head.array(), 0, end, StandardCharsets.ISO_8859_1), now);
        } else if (!head.hasRemaining()) {
          respond(
              error(431, "The request head is larger than " + MAX_HEAD_BYTES + " bytes.\n"), now);
        }
        return;
      }
      // Whatever a client sends after its request is not read as another: it is discarded, and
      // its end of the connection closing ends the connection, an event stream at once.
      ByteBuffer discard = ByteBuffer.allocate(4096);
      int n;
      while ((n = channel.read(discard)) > 0) {
        discard.clear();
      }
      if (n < 0) {
        close();
      }
    }

    /** Where the head's blank line starts, or -1 while it has not come. */
    private int headEnd() {
      byte[] bytes = head.array();
      for (int i = 0, n = head.position(); i + 1 < n; i++) {
        if (bytes[i] == '\n' && bytes[i + 1] == '\n') {
          return i;
        }
        if (i + 3 < n && bytes[i] == '\r' && bytes[i + 1] == '\n' && bytes[i + 2] == '\r'
            && bytes[i + 3] == '\n') {
          return i;
        }
      }
      return -1;
    }

    private void answer(String text, long now) throws IOException {
      Request request = Request.parse(text);
      if (request == null) {
        respond(error(400, "Not an HTTP/1.1 request.\n"), now);
        return;
      }
      Answer answer = OverlayServer.this.answer(request);
      if (answer.stream) {
        startStream(answer, request, now);
      } else {
        respond(answer, now);
      }
    }

    void respond(Answer answer, long now) throws IOException {
      state = State.ANSWER;
      deadline = Long.MAX_VALUE;
      output.add(ByteBuffer.wrap(answer.bytes(-1)));
      flush(now);
    }

    private void startStream(Answer answer, Request request, long now) throws IOException {
      if (closed || streams.size() >= settings.maxClients) {
        Answer busy = error(503, "Too many event-stream clients.\n");
        busy.headers.put("Retry-After", "10");
        respond(busy, now);
        return;
      }
      state = State.STREAM;
      deadline = Long.MAX_VALUE;
      chunked = request.version.equals("HTTP/1.1");
      if (chunked) {
        answer.headers.put("Transfer-Encoding", "chunked");
      }
      streamHead = ByteBuffer.wrap(answer.bytes(-2));
      output.add(streamHead);
      streams.add(this);
      clientCount = streams.size();
      event(STREAM_START.getBytes(StandardCharsets.UTF_8), now);
      event(lastBroadcast.getBytes(StandardCharsets.UTF_8), now);
    }

    /** Queues one event for a stream's client; drops the client when too many wait. */
    void event(byte[] event, long now) {
      if (state != State.STREAM) {
        return;
      }
      if (queued >= QUEUE_CAPACITY) {
        close();
        return;
      }
      queued++;
      if (chunked) {
        byte[] size =
            (Integer.toHexString(event.length) + "\r\n").getBytes(StandardCharsets.US_ASCII);
        byte[] chunk = Arrays.copyOf(size, size.length + event.length + 2);
        System.arraycopy(event, 0, chunk, size.length, event.length);
        chunk[chunk.length - 2] = '\r';
        chunk[chunk.length - 1] = '\n';
        output.add(ByteBuffer.wrap(chunk));
      } else {
        output.add(ByteBuffer.wrap(event));
      }
      lastSent = now;
      try {
        flush(now);
      } catch (IOException | RuntimeException e) {
        close();
      }
    }

    /** Sends what the channel takes now; asks to be told when it takes more. */
    void flush(long now) throws IOException {
      boolean wasEmpty = output.isEmpty();
      while (!output.isEmpty()) {
        ByteBuffer next = output.peek();
        int n = channel.write(next);
        if (n > 0) {
          lastProgress = now;
        }
        if (next.hasRemaining()) {
          break;
        }
        output.poll();
        if (state == State.STREAM && next != streamHead) {
          queued--;
        }
      }
      if (!output.isEmpty()) {
        key.interestOps(SelectionKey.OP_READ | SelectionKey.OP_WRITE);
        return;
      }
      if (!wasEmpty || key.interestOps() != SelectionKey.OP_READ) {
        key.interestOps(SelectionKey.OP_READ);
      }
      if (state == State.ANSWER) {
        // Answered: the client sees the end of it, and the connection closes once the client
        // closes its end (so that nothing it still sends turns the close into a reset).
        channel.shutdownOutput();
        state = State.DRAIN;
        deadline = now + TimeUnit.MILLISECONDS.toNanos(DRAIN_MILLIS);
      }
    }

    void expire(long now) {
      if (now - deadline >= 0) {
        close();
        return;
      }
      if (!output.isEmpty() && now - lastProgress > TimeUnit.MILLISECONDS.toNanos(STALL_MILLIS)) {
        close();
        return;
      }
      if (state == State.STREAM && output.isEmpty()
          && now - lastSent >= TimeUnit.MILLISECONDS.toNanos(settings.heartbeatMillis)) {
        event(HEARTBEAT.getBytes(StandardCharsets.UTF_8), now);
      }
    }

    void close() {
      if (!connections.remove(this)) {
        return;
      }
      if (streams.remove(this)) {
        clientCount = streams.size();
      }
      if (key != null) {
        key.cancel();
      }
      closeQuietly(channel);
    }
  }

  /** A request head, parsed. */
  private static final class Request {
    String method;
    String target;
    String version;
    /** Header names in lower case; each with every value it was given. */
    final Map<String, List<String>> headers = new LinkedHashMap<>();

    static Request parse(String text) {
      String[] lines = text.split("\r?\n", -1);
      String[] start = lines[0].split(" ", -1);
      if (start.length != 3 || !start[0].matches("[A-Z]{1,16}")
          || !start[2].matches("HTTP/1\\.[01]") || !start[1].matches("[\\x21-\\x7e]+")) {
        return null;
      }
      Request request = new Request();
      request.method = start[0];
      request.target = start[1];
      request.version = start[2];
      for (int i = 1; i < lines.length; i++) {
        String line = lines[i];
        int colon = line.indexOf(':');
        if (colon <= 0 || !line.substring(0, colon).matches("[!#$%&'*+.^_`|~0-9A-Za-z-]+")) {
          return null;
        }
        request.headers
            .computeIfAbsent(
                line.substring(0, colon).toLowerCase(Locale.ROOT), name -> new ArrayList<>())
            .add(line.substring(colon + 1).trim());
      }
      return request;
    }

    /** The header's one value; null when it is missing or given more than once. */
    String header(String name) {
      List<String> values = headers.get(name);
      return values == null || values.size() != 1 ? null : values.get(0);
    }

    boolean has(String name) {
      return headers.containsKey(name);
    }
  }

  /** An answer: status, headers and body; or the start of an event stream. */
  private static final class Answer {
    final int status;
    final Map<String, String> headers = new LinkedHashMap<>();
    byte[] body = new byte[0];
    boolean head;
    boolean stream;

    Answer(int status) {
      this.status = status;
      headers.put("Content-Security-Policy", CONTENT_SECURITY_POLICY);
      headers.put("X-Content-Type-Options", "nosniff");
      headers.put("Referrer-Policy", "no-referrer");
      headers.put("Cache-Control", "no-store");
      headers.put("Cross-Origin-Resource-Policy", "same-origin");
    }

    /** The bytes to send: with a Content-Length, or (-2) without, for a stream. */
    byte[] bytes(int length) {
      StringBuilder text = new StringBuilder("HTTP/1.1 ")
                               .append(status)
                               .append(' ')
                               .append(reason(status))
                               .append("\r\n");
      if (length != -2) {
        headers.put("Content-Length", Integer.toString(body.length));
      }
      headers.put("Connection", "close");
      for (Map.Entry<String, String> header : headers.entrySet()) {
        text.append(header.getKey()).append(": ").append(header.getValue()).append("\r\n");
      }
      byte[] start = text.append("\r\n").toString().getBytes(StandardCharsets.ISO_8859_1);
      if (head || stream || body.length == 0) {
        return start;
      }
      byte[] all = Arrays.copyOf(start, start.length + body.length);
      System.arraycopy(body, 0, all, start.length, body.length);
      return all;
    }

    private static String reason(int status) {
      switch (status) {
        case 200:
          return "OK";
        case 204:
          return "No Content";
        case 400:
          return "Bad Request";
        case 403:
          return "Forbidden";
        case 404:
          return "Not Found";
        case 405:
          return "Method Not Allowed";
        case 431:
          return "Request Header Fields Too Large";
        default:
          return "Service Unavailable";
      }
    }
  }

  private static Answer error(int status, String text) {
    return content(status, "text/plain; charset=utf-8", text.getBytes(StandardCharsets.UTF_8));
  }

  private static Answer content(int status, String type, byte[] body) {
    Answer answer = new Answer(status);
    answer.headers.put("Content-Type", type);
    answer.body = body;
    return answer;
  }

  // Requests.

  private Answer answer(Request request) {
    Answer answer = check(request);
    if (request.method.equals("HEAD")) {
      answer.head = true;
    }
    return answer;
  }

  private Answer check(Request request) {
    String host = request.header("host");
    if (host == null || !hosts.contains(host.toLowerCase(Locale.ROOT))) {
      return error(403, "This server answers only requests for " + url + "\n");
    }
    String target = request.target;
    int question = target.indexOf('?');
    String path = question < 0 ? target : target.substring(0, question);
    String query = question < 0 ? null : target.substring(question + 1);
    boolean data = path.equals("/now-playing.json") || path.equals("/events");
    String refused = refusedOrigin(request, path, data);
    if (refused != null) {
      return error(403, refused + "\n");
    }
    String method = request.method;
    if (method.equals("OPTIONS") && data && settings.allowOrigin != null
        && settings.allowOrigin.equals(request.header("origin"))) {
      // A preflight of the origin that may read the data, as Chromium sends before a public
      // page's request to this machine (Private Network Access).
      Answer preflight = new Answer(204);
      allowOrigin(preflight);
      preflight.headers.put("Access-Control-Allow-Methods", "GET, HEAD");
      if ("true".equals(request.header("access-control-request-private-network"))) {
        preflight.headers.put("Access-Control-Allow-Private-Network", "true");
      }
      preflight.headers.put("Access-Control-Max-Age", "600");
      return preflight;
    }
    if (!method.equals("GET") && !method.equals("HEAD")) {
      Answer answer = error(405, "Only GET and HEAD.\n");
      answer.headers.put("Allow", "GET, HEAD");
      return answer;
    }
    if (!target.startsWith("/")) {
      return error(400, "Not a path: " + target.replaceAll("[^\\x20-\\x7e]", "?") + "\n");
    }
    switch (path) {
      case "/overlay.js":
        return content(200, "text/javascript; charset=utf-8", script);
      case "/overlay.css":
        return content(200, "text/css; charset=utf-8", style);
      case "/":
      case "/now-playing.json":
      case "/events":
        break;
      default:
        return error(404, "Not found. The overlay is at " + url + "\n");
    }
    if (settings.token != null && !tokenMatches(query)) {
      return error(403, "This server answers only with the token in the address it printed.\n");
    }
    switch (path) {
      case "/": {
        String problem = pageParameters(query);
        return problem != null ? error(400, problem + "\n")
                               : content(200, "text/html; charset=utf-8", page);
      }
      case "/now-playing.json": {
        Answer answer = content(200, "application/json; charset=utf-8",
            (currentJson + "\n").getBytes(StandardCharsets.UTF_8));
        allowOrigin(answer);
        return answer;
      }
      default: {
        Answer answer = new Answer(200);
        answer.headers.put("Content-Type", "text/event-stream; charset=utf-8");
        answer.headers.put("X-Accel-Buffering", "no");
        allowOrigin(answer);
        answer.stream = !request.method.equals("HEAD");
        return answer;
      }
    }
  }

  /**
   * Why a request is refused for where it comes from, or null. A page of another origin
   * announces itself by its {@code Origin} header (sent with any request that may read the
   * answer or change something), and a browser that sends {@code Sec-Fetch-Site} (Chromium,
   * Firefox, Safari) says whether any page of another origin made it. Only the page itself may
   * be loaded from elsewhere, by a navigation (a link, a typed address, a frame, whose content
   * the policy's frame-ancestors then keeps from showing), and only the allowed origin may read
   * the data; a page that is no origin ({@code Origin: null}, a sandbox or a file) may not.
   */
  private String refusedOrigin(Request request, String path, boolean data) {
    if (request.headers.containsKey("origin") && request.header("origin") == null) {
      return "One Origin header.";
    }
    String origin = request.header("origin");
    boolean allowed = origin != null && data && origin.equals(settings.allowOrigin);
    if (origin != null && !origins.contains(origin) && !allowed) {
      return "This server answers no page of another origin.";
    }
    String site = request.header("sec-fetch-site");
    if (site != null && !site.equals("same-origin") && !site.equals("none")) {
      boolean navigation = path.equals("/") && "navigate".equals(request.header("sec-fetch-mode"));
      if (!navigation && !allowed) {
        return "This server answers no page of another origin.";
      }
    }
    return null;
  }

  private boolean tokenMatches(String query) {
    String given = null;
    if (query != null) {
      for (String pair : query.split("&", -1)) {
        if (pair.startsWith("token=")) {
          if (given != null) {
            return false;
          }
          given = pair.substring("token=".length());
        }
      }
    }
    return given != null
        && MessageDigest.isEqual(given.getBytes(StandardCharsets.UTF_8),
            settings.token.getBytes(StandardCharsets.UTF_8));
  }

  private void allowOrigin(Answer answer) {
    if (settings.allowOrigin != null) {
      answer.headers.put("Access-Control-Allow-Origin", settings.allowOrigin);
      answer.headers.put("Vary", "Origin");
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

  /** Stops listening, ends every event stream and waits for the server's thread to end. */
  @Override
  public void close() {
    closed = true;
    selector.wakeup();
    boolean interrupted = false;
    try {
      loop.join(TimeUnit.SECONDS.toMillis(5));
    } catch (InterruptedException e) {
      interrupted = true;
    }
    if (interrupted) {
      Thread.currentThread().interrupt();
    }
  }

  /** Whether {@code address} is one that only this machine reaches. */
  static boolean isLoopback(InetAddress address) {
    return address.isLoopbackAddress();
  }
}
