package melvarin.cli.overlay;

import java.net.InetAddress;
import java.net.InetSocketAddress;
import java.util.function.Consumer;
import melvarin.Reading;
import melvarin.cli.text.Template;

/**
 * The overlay server's settings: what it serves and to whom, and every limit it keeps, each with
 * its default. The constants are the limits that no option changes; the fields are what the tool
 * (or a test) sets for one server.
 */
public final class OverlaySettings {
  /** Event-stream clients at once unless told otherwise. */
  public static final int DEFAULT_MAX_CLIENTS = 64;
  /** The most event-stream clients that {@code --max-clients} may allow. */
  public static final int MAX_MAX_CLIENTS = 1000;
  /** How long an event stream may be silent before a comment line keeps it open. */
  static final long HEARTBEAT_MILLIS = 15_000;
  /** Events that may wait for one client before it is dropped. */
  static final int QUEUE_CAPACITY = 16;
  /** The largest style sheet that {@code --css} may give. */
  public static final int MAX_CSS_BYTES = 1 << 20;
  /** How long a connection may take to send its request head unless told otherwise. */
  static final long HEAD_MILLIS = 5_000;
  /** The largest request head: the request line and the headers. */
  static final int MAX_HEAD_BYTES = 8192;
  /**
   * Reads of a request head at once; a head that needs more is read once a tick after them, so
   * that one sent a byte at a time cannot keep the loop turning for each byte.
   */
  static final int HEAD_READS_AT_ONCE = 4;
  /** How long a connection that is sent something may take no byte of it before it is closed. */
  static final long STALL_MILLIS = 30_000;
  /**
   * The send buffer asked of the kernel for an event stream's socket (Linux doubles it): a few
   * events, so that a client that stops reading fills the stream's own queue soon.
   */
  static final int STREAM_SEND_BUFFER = 8192;
  /** Connections beside the event streams: requests under way. */
  static final int SPARE_CONNECTIONS = 64;
  /** Descriptors that the server's connections leave free for the rest of the process. */
  static final int DESCRIPTOR_RESERVE = 64;
  /**
   * Connections accepted at most per turn of the loop, so that the others are served too. A
   * connection closed in a turn keeps its descriptor until the next turn's select: this many stay
   * well inside the descriptors kept free.
   */
  static final int ACCEPTS_PER_TURN = DESCRIPTOR_RESERVE / 2;
  /**
   * Connections that may wait to be accepted: room for a burst while the loop is busy, since one
   * that waits in a full queue is retried by its client's system only after a second or more.
   */
  static final int BACKLOG = 4096;
  /** How long a closing connection may take to send what it still sends, after its answer. */
  static final long DRAIN_MILLIS = 2_000;
  /**
   * The least time between two walks of the connections for their deadlines, and how long a head
   * sent in many small pieces rests before it is read again.
   */
  static final long TICK_MILLIS = 100;

  /** The address to listen on; port 0 picks a free port. */
  public InetSocketAddress address = new InetSocketAddress(InetAddress.getLoopbackAddress(), 0);
  /** The host as the user wrote it, for the printed address and the Host check; or null. */
  public String host;
  /** The page's text for a track. */
  public Template template = Template.parse(Template.DEFAULT_FORMAT);
  /** A style sheet that replaces the built-in one, or null. */
  public byte[] css;
  /** The one origin that may read the JSON and the events from its pages, or null. */
  public String allowOrigin;
  /**
   * The secret that requests for the page, the JSON and the events must give as their
   * {@code token} parameter, or null for none.
   */
  public String token;
  /** Event-stream clients at once; more are turned away with 503. */
  public int maxClients = DEFAULT_MAX_CLIENTS;
  /** How long an event stream may be silent before a comment line. */
  long heartbeatMillis = HEARTBEAT_MILLIS;
  /** How long a client that is sent something may take none of it before it is dropped. */
  long stallMillis = STALL_MILLIS;
  /** How long a connection may take to send its request head. */
  long headMillis = HEAD_MILLIS;
  /** The reading the server holds from its start, before the first {@code publish}. */
  public Reading initial = Reading.NOT_RUNNING;
  /**
   * The looks at the player that the server's loop makes at their time and publishes, or null
   * for none (then only {@code publish} gives it readings). The first look that gives {@code
   * initial} publishes nothing.
   */
  public Looks looks;
  /** Whether the tool keeps a file of what the looks find: they are seen without a client. */
  public boolean keepsFile;
  /** Told of each reading the looks find that differs from the one before, on the loop. */
  public Consumer<Reading> onChange = reading -> {};
}
