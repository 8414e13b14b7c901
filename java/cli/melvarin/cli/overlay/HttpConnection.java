package melvarin.cli.overlay;

import java.io.IOException;
import java.net.StandardSocketOptions;
import java.nio.ByteBuffer;
import java.nio.channels.SelectionKey;
import java.nio.channels.SocketChannel;
import java.nio.charset.StandardCharsets;
import java.util.ArrayDeque;
import java.util.Arrays;
import java.util.concurrent.TimeUnit;

/**
 * One connection of the overlay server: its request head as it arrives, what is still to be sent
 * to it, and its deadlines. Only the server's loop touches it.
 */
final class HttpConnection {
  /** What a connection reports to: the server whose loop runs it. */
  interface Owner {
    /** A request head has arrived on {@code connection}: answer it. */
    void requested(HttpConnection connection, HttpRequest request, long now) throws IOException;

    /** Takes a closing connection off the owner's lists; false if it was closed before. */
    boolean forget(HttpConnection connection);

    /** A deadline of a connection: the owner walks its connections no sooner than the earliest. */
    void due(long when);

    /** How long a stream may be silent before a comment line keeps it open. */
    long heartbeatNanos();

    /** How long a connection that is sent something may take no byte of it. */
    long stallNanos();
  }

  enum State {
    /** Reading the request head. */
    HEAD,
    /** Sending an answer, then closing. */
    ANSWER,
    /** Answered: reading what the client still sends until it closes, then closing. */
    DRAIN,
    /** An event stream. */
    STREAM
  }

  private static final byte[] HEARTBEAT = ": keep-alive\n\n".getBytes(StandardCharsets.UTF_8);

  private final Owner owner;
  final SocketChannel channel;
  SelectionKey key;
  State state = State.HEAD;
  private final ByteBuffer head = ByteBuffer.allocate(OverlaySettings.MAX_HEAD_BYTES);
  /** The bytes of the head already searched for its end. */
  private int scanned;
  /** Reads of the head so far, and whether it rests a tick before it is read again. */
  private int reads;
  private boolean resting;
  private final ArrayDeque<ByteBuffer> output = new ArrayDeque<>();
  /** Events waiting for this stream's client. */
  private int queued;
  /** The head of a stream's answer, which is no event. */
  private ByteBuffer streamHead;
  private boolean chunked;
  private long deadline;
  private long lastProgress;
  private long lastSent;

  /** A connection accepted at {@code now}, with {@code headMillis} to send its request head. */
  HttpConnection(Owner owner, SocketChannel channel, long now, long headMillis) {
    this.owner = owner;
    this.channel = channel;
    this.deadline = now + TimeUnit.MILLISECONDS.toNanos(headMillis);
    this.lastProgress = now;
    owner.due(deadline);
  }

  /**
   * Reads what the connection sent: at most once a turn, and at most what the head still has
   * room for. Once the head has arrived nothing more is read from it: an answered connection is
   * not asked for its bytes again, and an event stream's is only to learn of its client closing
   * its end (it is dropped at once); a byte sent after the head closes it as well.
   */
  void readable(long now) throws IOException {
    if (state != State.HEAD) {
      ByteBuffer one = ByteBuffer.allocate(1);
      if (channel.read(one) != 0) {
        close();
      }
      return;
    }
    int n = channel.read(head);
    if (n < 0) {
      close();
      return;
    }
    int end = headEnd();
    if (end >= 0) {
      answer(new String(head.array(), 0, end, StandardCharsets.ISO_8859_1), now);
    } else if (++reads >= OverlaySettings.HEAD_READS_AT_ONCE && head.hasRemaining()) {
      // A head that comes in many small pieces is read once a tick from now on: what arrives
      // meanwhile waits in the kernel and is taken in one read.
      key.interestOps(0);
      resting = true;
      owner.due(now + TimeUnit.MILLISECONDS.toNanos(OverlaySettings.TICK_MILLIS));
    } else if (!head.hasRemaining()) {
      respond(
          HttpAnswer.error(431,
              "The request head is larger than " + OverlaySettings.MAX_HEAD_BYTES + " bytes.\n"),
          now);
    }
  }

  /**
   * Where the head's blank line starts, or -1 while it has not come. Only the bytes that came
   * since the last look are searched (with the three before them, where a blank line that they
   * end may start).
   */
  private int headEnd() {
    byte[] bytes = head.array();
    int n = head.position();
    for (int i = Math.max(0, scanned - 3); i + 1 < n; i++) {
      if (bytes[i] == '\n' && bytes[i + 1] == '\n') {
        return i;
      }
      if (i + 3 < n && bytes[i] == '\r' && bytes[i + 1] == '\n' && bytes[i + 2] == '\r'
          && bytes[i + 3] == '\n') {
        return i;
      }
    }
    scanned = n;
    return -1;
  }

  private void answer(String text, long now) throws IOException {
    HttpRequest request = HttpRequest.parse(text);
    if (request == null) {
      respond(HttpAnswer.error(400, "Not an HTTP/1.1 request.\n"), now);
      return;
    }
    owner.requested(this, request, now);
  }

  /** Sends {@code answer}, then closes. */
  void respond(HttpAnswer answer, long now) throws IOException {
    state = State.ANSWER;
    deadline = Long.MAX_VALUE;
    output.add(ByteBuffer.wrap(answer.bytes(true)));
    flush(now);
  }

  /** Makes this connection an event stream: sends the answer's head, then the events given. */
  void startStream(HttpAnswer answer, boolean chunked, long now, byte[]... first) {
    try {
      // A small buffer in the kernel, so that a client that stops reading soon leaves the
      // events in this connection's queue, where they are counted, rather than in the kernel's.
      channel.setOption(StandardSocketOptions.SO_SNDBUF, OverlaySettings.STREAM_SEND_BUFFER);
    } catch (IOException | UnsupportedOperationException e) {
      // The system's own size: the client is found later.
    }
    state = State.STREAM;
    deadline = Long.MAX_VALUE;
    this.chunked = chunked;
    if (chunked) {
      answer.headers.put("Transfer-Encoding", "chunked");
    }
    streamHead = ByteBuffer.wrap(answer.bytes(false));
    output.add(streamHead);
    for (byte[] event : first) {
      event(event, now);
    }
  }

  /** Queues one event for a stream's client; drops the client when too many wait. */
  void event(byte[] event, long now) {
    if (state != State.STREAM) {
      return;
    }
    if (queued >= OverlaySettings.QUEUE_CAPACITY) {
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
    if (output.isEmpty() && state == State.ANSWER) {
      // Answered: the client sees the end of it and closes its end, and the connection closes
      // after a moment, unread (a client that closes first leaves no bytes to turn the close
      // into a reset).
      channel.shutdownOutput();
      state = State.DRAIN;
      deadline = now + TimeUnit.MILLISECONDS.toNanos(OverlaySettings.DRAIN_MILLIS);
    }
    int wanted;
    switch (state) {
      case HEAD:
        wanted = SelectionKey.OP_READ;
        break;
      case STREAM:
        // Read only to learn that the client closed its end (or sent what it must not).
        wanted = SelectionKey.OP_READ | (output.isEmpty() ? 0 : SelectionKey.OP_WRITE);
        break;
      case ANSWER:
        wanted = output.isEmpty() ? 0 : SelectionKey.OP_WRITE;
        break;
      default:
        // Nothing more is read from an answered connection.
        wanted = 0;
        break;
    }
    if (key.interestOps() != wanted) {
      key.interestOps(wanted);
    }
    tellDue();
  }

  /**
   * Tells the owner of this connection's next deadline: its head's or its drain's, a stall's
   * while something waits to be sent, a heartbeat's while a stream has nothing to send. A resting
   * head tells of its own, a tick after it rests.
   */
  private void tellDue() {
    owner.due(deadline);
    if (!output.isEmpty()) {
      // A stall is a time longer than the limit.
      owner.due(lastProgress + owner.stallNanos() + 1);
    } else if (state == State.STREAM) {
      owner.due(lastSent + owner.heartbeatNanos());
    }
  }

  /**
   * How long bytes have waited for this connection's client without it taking one, in
   * nanoseconds; -1 when nothing waits.
   */
  long waitingSince(long now) {
    return output.isEmpty() ? -1 : now - lastProgress;
  }

  /** Closes the connection if one of its deadlines has passed; keeps a silent stream open. */
  void expire(long now, long heartbeatMillis, long stallMillis) {
    if (now - deadline >= 0) {
      close();
      return;
    }
    if (resting && state == State.HEAD) {
      resting = false;
      key.interestOps(SelectionKey.OP_READ);
    }
    if (!output.isEmpty() && now - lastProgress > TimeUnit.MILLISECONDS.toNanos(stallMillis)) {
      close();
      return;
    }
    if (state == State.STREAM && output.isEmpty()
        && now - lastSent >= TimeUnit.MILLISECONDS.toNanos(heartbeatMillis)) {
      event(HEARTBEAT, now);
    }
    tellDue();
  }

  void close() {
    if (!owner.forget(this)) {
      return;
    }
    if (key != null) {
      key.cancel();
    }
    closeQuietly(channel);
  }

  static void closeQuietly(SocketChannel channel) {
    try {
      channel.close();
    } catch (IOException e) {
      // Closed as far as it goes.
    }
  }
}
