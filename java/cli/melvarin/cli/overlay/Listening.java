package melvarin.cli.overlay;

import java.io.IOException;
import java.net.InetAddress;
import java.net.InetSocketAddress;
import java.net.StandardSocketOptions;
import java.nio.channels.ServerSocketChannel;
import java.nio.charset.StandardCharsets;
import java.nio.file.DirectoryStream;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.util.List;

/**
 * Where the overlay server listens: the settings' address, and on loopback both loopback
 * addresses with one port, or neither; and how many descriptors the process has left for its
 * connections.
 */
final class Listening {
  private Listening() {}

  /** How often a free port is picked again when the other loopback address has it taken. */
  private static final int PICKS = 8;

  /**
   * Listens on the settings' address; on the loopback address (either, or the name {@code
   * localhost}), on both, 127.0.0.1 and [::1], with one port, where the system has IPv6: a
   * browser given {@code localhost} may try either, and no other process may answer it on the
   * other. The listeners are added to {@code listeners}, the named address's first.
   *
   * @throws OverlayServer.LoopbackTaken if the port of the other loopback address is taken
   */
  static void listen(OverlaySettings settings, List<ServerSocketChannel> listeners)
      throws IOException {
    InetAddress other = otherLoopback(settings);
    for (int pick = 1;; pick++) {
      ServerSocketChannel first = bind(settings.address);
      listeners.add(first);
      if (other == null) {
        return;
      }
      int port = ((InetSocketAddress) first.getLocalAddress()).getPort();
      try {
        listeners.add(bind(new InetSocketAddress(other, port)));
        return;
      } catch (IOException e) {
        if (!hasAddress(other)) {
          // No IPv6 here: nothing can listen on [::1], and no browser goes there.
          return;
        }
        first.close();
        listeners.clear();
        if (settings.address.getPort() != 0 || pick == PICKS) {
          throw new OverlayServer.LoopbackTaken("port " + port + " of " + Addresses.bracketed(other)
                  + " is taken by another process, which a browser given localhost could reach "
                  + "instead: choose another port",
              e);
        }
      }
    }
  }

  private static ServerSocketChannel bind(InetSocketAddress address) throws IOException {
    ServerSocketChannel listener = ServerSocketChannel.open();
    try {
      listener.setOption(StandardSocketOptions.SO_REUSEADDR, true);
      listener.bind(address, OverlaySettings.BACKLOG);
      listener.configureBlocking(false);
      return listener;
    } catch (IOException | RuntimeException e) {
      listener.close();
      throw e;
    }
  }

  /**
   * The loopback address beside the one to listen on, when that is 127.0.0.1, [::1] or named
   * localhost; null otherwise, and where this VM uses IPv4 alone ({@code
   * java.net.preferIPv4Stack}, as the Windows VMs under Wine do).
   */
  static InetAddress otherLoopback(OverlaySettings settings) throws IOException {
    if (Boolean.getBoolean("java.net.preferIPv4Stack")) {
      return null;
    }
    InetAddress address = settings.address.getAddress();
    InetAddress v4 = InetAddress.getByAddress("localhost", new byte[] {127, 0, 0, 1});
    byte[] one = new byte[16];
    one[15] = 1;
    InetAddress v6 = InetAddress.getByAddress("localhost", one);
    if (address.equals(v4)) {
      return v6;
    }
    if (address.equals(v6)) {
      return v4;
    }
    return null;
  }

  /** Whether this system can listen on {@code address} at all, on a port of its choice. */
  private static boolean hasAddress(InetAddress address) {
    try (ServerSocketChannel probe = ServerSocketChannel.open()) {
      probe.bind(new InetSocketAddress(address, 0));
      return true;
    } catch (IOException | RuntimeException e) {
      return false;
    }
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
}
