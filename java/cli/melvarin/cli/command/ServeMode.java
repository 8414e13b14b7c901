package melvarin.cli.command;

import java.io.IOException;
import java.io.PrintStream;
import java.net.BindException;
import java.net.InetAddress;
import java.net.InetSocketAddress;
import java.net.UnknownHostException;
import java.nio.file.Path;
import java.security.SecureRandom;
import java.util.Locale;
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


  /** An address as a browser's address bar has it: 127.0.0.1:8080, [::1]:8080. */
  private static String shown(InetSocketAddress address) {
    String host = address.getAddress().getHostAddress();
    return (host.indexOf(':') >= 0 ? "[" + host + "]" : host) + ":" + address.getPort();
  }

  /**
   * What to do when the port cannot be had: another port, on the --serve line of the settings
   * file where it came from one; the address pasted into OBS changes with it.
   */
  static String anotherPort(CommandLine.Options options) {
    int port = options.servePort;
    int next = port < 65535 ? port + 1 : 8080;
    String host = options.serveHost;
    String other = (host == null                    ? ""
                           : host.indexOf(':') >= 0 ? "[" + host + "]:"
                                                    : host + ":")
        + next;
    SettingsFile.Argument line = options.written.get(CommandLine.Option.SERVE);
    String change = line != null && line.file != null
        ? "Change the --serve line of " + line.file + " (line " + line.line + ") to another port"
        : "Start the tool again with another port";
    return change + ", such as --serve " + other + "; the address in OBS changes with it ("
        + ":" + next + " in place of :" + port + ").";
  }

  /**
   * Serves until interrupted; at the VM's shutdown (the ending handed to {@code atShutdown}) the
   * event streams get the stopped reading before they close.
   */
  public static ExitStatus run(CommandLine.Options options, Reading first, PrintStream out,
      PrintStream err, Supplier<Reading> source, Ending.AtShutdown atShutdown) {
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
        err.println(ReadingOutput.UNREADABLE_MESSAGE);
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
      err.println("melvarin: cannot listen on " + shown(settings.address) + ": " + e.getMessage());
      err.println(anotherPort(options));
      return ExitStatus.LOOPBACK_TAKEN;
    } catch (IOException e) {
      String why = String.valueOf(e.getMessage());
      if (e instanceof BindException && why.toLowerCase(Locale.ROOT).contains("in use")) {
        why = "port " + options.servePort + " is used by another program (an overlay started"
            + " before and still running, say)";
      }
      err.println("melvarin: cannot listen on " + shown(settings.address) + ": " + why);
      if (e instanceof BindException) {
        err.println(anotherPort(options));
      }
      return ExitStatus.CANNOT_LISTEN;
    }
    serving.set(server);
    try {
      if (!address.isLoopbackAddress()) {
        err.println("melvarin: warning: listening on " + address.getHostAddress()
            + ", which other machines can reach: anyone there can see what is playing");
      }
      // At the end the streams get the stopped reading: the server queues no look after it.
      Ending ending = new Ending(() -> server.closeWith(Reading.NOT_RUNNING));
      atShutdown.add(ending);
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
