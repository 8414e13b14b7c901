package melvarin.cli.command;

import java.io.IOException;
import java.io.PrintStream;
import java.net.InetAddress;
import java.net.InetSocketAddress;
import java.net.UnknownHostException;
import java.nio.file.Path;
import java.security.SecureRandom;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.atomic.AtomicReference;
import java.util.function.Supplier;
import melvarin.Reading;
import melvarin.cli.files.TokenStore;
import melvarin.cli.overlay.Looks;
import melvarin.cli.overlay.OverlayServer;
import melvarin.cli.overlay.OverlaySettings;

/**
 * --serve: serves the overlay ({@link OverlayServer}) and follows the player until interrupted.
 * The server holds the first reading before it listens, so the first request made at the printed
 * address already gets it.
 */
public final class ServeMode {
  private ServeMode() {}

  /** A secret for the overlay's address: 24 random bytes, as hex. */
  public static String newToken() {
    byte[] bytes = new byte[24];
    new SecureRandom().nextBytes(bytes);
    StringBuilder token = new StringBuilder();
    for (byte b : bytes) {
      token.append(String.format("%02x", b & 0xff));
    }
    return token.toString();
  }

  public static ExitStatus run(CommandLine.Options options, Reading first, PrintStream out,
      PrintStream err, Supplier<Reading> source) {
    OverlaySettings settings = new OverlaySettings();
    settings.host = options.serveHost;
    settings.template = options.template;
    settings.allowOrigin = options.allowOrigin;
    settings.maxClients = options.maxClients;
    settings.initial = first;
    // The style sheet is read before the token is made or read: an unreadable one is told
    // before anything is written. It is read again when it changes, at the player's looks.
    StyleSheetFile sheet = null;
    AtomicReference<OverlayServer> serving = new AtomicReference<>();
    if (options.css != null) {
      try {
        sheet = StyleSheetFile.open(options.css, err, css -> serving.get().restyle(css));
        settings.css = sheet.first;
      } catch (IOException e) {
        err.println("melvarin: --css: cannot read " + options.css + ": " + e.getMessage());
        return ExitStatus.NO_INPUT;
      }
    }
    // The server's loop makes the looks, at their time: no other thread wakes it for them. Each
    // look first looks at the style sheet, once the server that it restyles is there.
    StyleSheetFile watched = sheet;
    Supplier<Reading> looks = watched == null ? source : () -> {
      if (serving.get() != null) {
        watched.look();
      }
      return source.get();
    };
    settings.looks =
        new Looks(new FirstThenSource(first, looks, () -> {}), options.intervalMillis, err);
    settings.keepsFile = options.history != null;
    settings.onChange = reading -> {
      if (reading.outcome() == Reading.Outcome.UNREADABLE) {
        err.println(OnceMode.UNREADABLE_MESSAGE);
      }
    };
    if (!options.noToken) {
      Path tokenFile = options.tokenFile != null ? options.tokenFile : TokenStore.defaultFile();
      if (tokenFile == null) {
        err.println("melvarin: warning: no configuration folder to keep the token in (name a file"
            + " with --token-file): the address is new at each start");
        settings.token = newToken();
      } else {
        try {
          settings.token = TokenStore.token(
              tokenFile, options.tokenFile == null, options.newToken, ServeMode::newToken);
        } catch (IOException e) {
          err.println("melvarin: the overlay's token: " + e.getMessage());
          return ExitStatus.CANNOT_WRITE;
        }
      }
    }
    InetAddress address;
    try {
      address = options.serveHost == null ? InetAddress.getLoopbackAddress()
                                          : InetAddress.getByName(options.serveHost);
    } catch (UnknownHostException e) {
      err.println("melvarin: --serve: unknown host " + options.serveHost);
      return ExitStatus.USAGE;
    }
    settings.address = new InetSocketAddress(address, options.servePort);
    OverlayServer server;
    try {
      server = OverlayServer.start(settings);
    } catch (OverlayServer.LoopbackTaken e) {
      err.println("melvarin: cannot listen on " + settings.address + ": " + e.getMessage());
      return ExitStatus.LOOPBACK_TAKEN;
    } catch (IOException e) {
      err.println("melvarin: cannot listen on " + settings.address + ": " + e.getMessage());
      return ExitStatus.CANNOT_LISTEN;
    }
    serving.set(server);
    try {
      if (!address.isLoopbackAddress()) {
        err.println("melvarin: warning: listening on " + address.getHostAddress()
            + ", which other machines can reach: anyone there can see what is playing");
      }
      out.println("serving " + server.pageUrl());
      // A second line, after the one that launchers and tests read.
      out.println("setup page " + server.setupUrl());
      out.flush();
      try {
        new CountDownLatch(1).await();
      } catch (InterruptedException e) {
        Thread.currentThread().interrupt();
      }
    } finally {
      server.close();
    }
    return ExitStatus.OK;
  }
}
