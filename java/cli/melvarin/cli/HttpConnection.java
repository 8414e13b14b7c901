package melvarin.cli;

import java.io.IOException;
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

  private final OverlayServer server;
  final SocketChannel channel;
  SelectionKey key;
  State state = State.HEAD;
  private final ByteBuffer head = ByteBuffer.allocate(OverlaySettings.MAX_HEAD_BYTES);
  private final ArrayDeque<ByteBuffer> output = new ArrayDeque<>();
  /** Events waiting for this stream's client. */
  private int queued;
  /** The head of a stream's answer, which is no event. */
  private ByteBuffer streamHead;
  private boolean chunked;
  private long deadline;
  private long lastProgress;
  private long lastSent;

  HttpConnection(OverlayServer server, SocketChannel channel, long now) {
    this.server = server;
    this.channel = channel;
    this.deadline = now + TimeUnit.MILLISECONDS.toNanos(OverlaySettings.HEAD_MILLIS);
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
            HttpAnswer.error(431,
                "The request head is larger than " + OverlaySettings.MAX_HEAD_BYTES + " bytes.\n"),
            now);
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
    HttpRequest request = HttpRequest.parse(text);
    if (request == null) {
      respond(HttpAnswer.error(400, "Not an HTTP/1.1 request.\n"), now);
      return;
    }
    server.requested(this, request, now);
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
      deadline = now + TimeUnit.MILLISECONDS.toNanos(OverlaySettings.DRAIN_MILLIS);
    }
  }

  /** Closes the connection if one of its deadlines has passed; keeps a silent stream open. */
  void expire(long now, long heartbeatMillis, long stallMillis) {
    if (now - deadline >= 0) {
      close();
      return;
    }
    if (!output.isEmpty() && now - lastProgress > TimeUnit.MILLISECONDS.toNanos(stallMillis)) {
      close();
      return;
    }
    if (state == State.STREAM && output.isEmpty()
        && now - lastSent >= TimeUnit.MILLISECONDS.toNanos(heartbeatMillis)) {
      event(HEARTBEAT, now);
    }
  }

  void close() {
    if (!server.forget(this)) {
      return;
    }
    if (key != null) {
      key.cancel();
    }
    OverlayServer.closeQuietly(channel);
  }
}
