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
import java.util.function.Consumer;
import java.util.function.Supplier;
import melvarin.Reading;
import melvarin.Watcher;
import melvarin.cli.files.TokenStore;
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

  /**
   * The watcher's listener: hands each reading to {@code publish}, but for the first look's when
   * it is {@code first}, which the server holds already (a stream that started before the first
   * look gets no second copy); tells of a block that cannot be read.
   */
  static Watcher.Listener publisher(Reading first, Consumer<Reading> publish, PrintStream err) {
    boolean[] looked = {false};
    return reading -> {
      if (looked[0] || !reading.equals(first)) {
        publish.accept(reading);
      }
      looked[0] = true;
      if (reading.outcome() == Reading.Outcome.UNREADABLE) {
        err.println(ReadingOutput.UNREADABLE_MESSAGE);
      }
    };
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
  /** A step of the start that cannot go on: what it told, and the exit status it ends with. */
  private static final class Stop extends Exception {
    private static final long serialVersionUID = 1L;
    final transient ExitStatus status;

    Stop(ExitStatus status) {
      super(null, null, false, false);
      this.status = status;
    }
  }

  public static ExitStatus run(CommandLine.Options options, Reading first, PrintStream out,
      PrintStream err, Supplier<Reading> source, Ending.AtShutdown atShutdown) {
    OverlaySettings settings = new OverlaySettings();
    settings.host = options.serveHost;
    settings.template = options.template;
    settings.allowOrigin = options.allowOrigin;
    settings.maxClients = options.maxClients;
    settings.initial = first;
    OverlayServer[] serving = {null};
    OverlayServer server;
    StyleSheetFile sheet;
    try {
      // The style sheet is read before the token is made or read: an unreadable one is told
      // before anything is written. It is read again when it changes, at the player's looks.
      sheet = styleSheet(options, err, css -> serving[0].restyle(css));
      settings.css = sheet == null ? null : sheet.first;
      settings.token = token(options, err);
      settings.address = new InetSocketAddress(address(options, err), options.servePort);
      server = listen(settings, options, err);
    } catch (Stop stop) {
      return stop.status;
    }
    serving[0] = server;
    try {
      serve(server, settings.address.getAddress(), sheet, options, first, out, err, source,
          atShutdown);
    } finally {
      server.close();
    }
    return ExitStatus.OK;
  }

  /** The --css file, read for the start; null without one. */
  private static StyleSheetFile styleSheet(
      CommandLine.Options options, PrintStream err, Consumer<byte[]> changed) throws Stop {
    if (options.css == null) {
      return null;
    }
    try {
      return StyleSheetFile.open(options.css, err, changed);
    } catch (IOException e) {
      err.println("melvarin: --css: cannot read " + options.css + ": " + e.getMessage());
      throw new Stop(ExitStatus.NO_INPUT);
    }
  }

  /** The token kept, or a new one where none can be kept; null with --no-token. */
  private static String token(CommandLine.Options options, PrintStream err) throws Stop {
    if (options.noToken) {
      return null;
    }
    Path tokenFile = options.tokenFile != null ? options.tokenFile : TokenStore.defaultFile();
    if (tokenFile == null) {
      err.println("melvarin: warning: no configuration folder to keep the token in (name a file"
          + " with --token-file): the address is new at each start");
      return newToken();
    }
    try {
      return TokenStore.token(
          tokenFile, options.tokenFile == null, options.newToken, ServeMode::newToken);
    } catch (IOException e) {
      err.println("melvarin: the overlay's token: " + e.getMessage());
      throw new Stop(ExitStatus.CANNOT_WRITE);
    }
  }

  /** The address to listen on: the loopback address, or HOST. */
  private static InetAddress address(CommandLine.Options options, PrintStream err) throws Stop {
    try {
      return options.serveHost == null ? InetAddress.getLoopbackAddress()
                                       : InetAddress.getByName(options.serveHost);
    } catch (UnknownHostException e) {
      err.println("melvarin: --serve: unknown host " + options.serveHost);
      throw new Stop(ExitStatus.USAGE);
    }
  }

  /** The server, listening. */
  private static OverlayServer listen(
      OverlaySettings settings, CommandLine.Options options, PrintStream err) throws Stop {
    try {
      return OverlayServer.start(settings);
    } catch (OverlayServer.LoopbackTaken e) {
      err.println("melvarin: cannot listen on " + shown(settings.address) + ": " + e.getMessage());
      err.println(anotherPort(options));
      throw new Stop(ExitStatus.LOOPBACK_TAKEN);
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
      throw new Stop(ExitStatus.CANNOT_LISTEN);
    }
  }

  /** Follows the player and publishes each reading until interrupted. */
  private static void serve(OverlayServer server, InetAddress address, StyleSheetFile sheet,
      CommandLine.Options options, Reading first, PrintStream out, PrintStream err,
      Supplier<Reading> source, Ending.AtShutdown atShutdown) {
    if (!address.isLoopbackAddress()) {
      err.println("melvarin: warning: listening on " + address.getHostAddress()
          + ", which other machines can reach: anyone there can see what is playing");
    }
    StyleSheetFile watched = sheet;
    Supplier<Reading> looks = watched == null ? source : () -> {
      watched.look();
      return source.get();
    };
    Watcher watcher = Watcher.start(new FirstThenSource(first, looks, () -> {}),
        publisher(first, server::publish, err), options.intervalMillis,
        error -> error.printStackTrace(err));
    // At the end the streams get the stopped reading, after the watcher's last.
    Ending ending = new Ending(() -> {
      watcher.close(Ending.WATCHER_WAIT);
      server.closeWith(Reading.NOT_RUNNING);
    });
    atShutdown.add(ending);
    out.println("serving " + server.pageUrl());
    // A second line, after the one that launchers and tests read.
    out.println("setup page " + server.setupUrl());
    out.flush();
    try {
      new CountDownLatch(1).await();
    } catch (InterruptedException e) {
      Thread.currentThread().interrupt();
    } finally {
      watcher.close();
    }
  }
}
