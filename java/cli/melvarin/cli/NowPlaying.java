package melvarin.cli;

import java.io.IOException;
import java.io.PrintStream;
import java.net.Inet6Address;
import java.net.InetAddress;
import java.net.InetSocketAddress;
import java.net.UnknownHostException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.security.SecureRandom;
import java.time.Clock;
import java.time.Duration;
import java.util.Locale;
import java.util.concurrent.CountDownLatch;
import java.util.function.Supplier;
import java.util.regex.Matcher;
import java.util.regex.Pattern;
import melvarin.AIMP;
import melvarin.Reading;
import melvarin.Watcher;

/**
 * The command-line tool ({@code java -jar melvarin-cli.jar}): prints the track that the
 * player is playing, once or on each change, and can keep a file holding it for streaming
 * software. See {@link #USAGE}.
 */
public final class NowPlaying {
  static final int EXIT_OK = 0;
  static final int EXIT_NOT_RUNNING = 1;
  static final int EXIT_UNREADABLE = 2;
  static final int EXIT_USAGE = 64;
  static final int EXIT_NO_INPUT = 66;
  static final int EXIT_NO_LIBRARY = 69;
  static final int EXIT_CANNOT_LISTEN = 71;
  static final int EXIT_CANNOT_WRITE = 74;

  static final String DEFAULT_FORMAT = "{artist} - {title}";
  static final long DEFAULT_INTERVAL_MILLIS = 1000;
  static final long MIN_INTERVAL_MILLIS = 50;

  /** How long an interrupted --watch waits for the watcher to finish a write. */
  static final Duration CLOSE_WAIT = Duration.ofSeconds(5);

  static final String NOT_RUNNING_MESSAGE = "player not running";
  static final String UNREADABLE_MESSAGE = "the player's block cannot be read";

  static final String USAGE = "usage: java -jar " + Main.JAR + " [options]\n"
      + "Prints the track that the AIMP player is playing.\n"
      + "\n"
      + "  --format TEMPLATE   how to print it (default \"" + DEFAULT_FORMAT + "\"): {artist},\n"
      + "                      {title} and {album} stand for the track's strings, {{ for a {\n"
      + "  --watch, --follow   keep running and print a line on each change, a blank line\n"
      + "                      when the player stops, until interrupted\n"
      + "  --interval MS       how often --watch looks at the player (default "
      + DEFAULT_INTERVAL_MILLIS + ", at least " + MIN_INTERVAL_MILLIS + ")\n"
      + "  --output FILE       keep FILE holding the formatted track (UTF-8, replaced in one\n"
      + "                      step), or the placeholder when nothing plays; a failed write\n"
      + "                      is tried again at each look\n"
      + "  --placeholder TEXT  what FILE holds when nothing plays (default: nothing)\n"
      + "  --json              print the reading as one line of JSON instead (with --watch,\n"
      + "                      a line on each change)\n"
      + "  --serve [HOST:]PORT serve the overlay page for streaming software, the reading as\n"
      + "                      JSON and a stream of events, until interrupted (HOST defaults\n"
      + "                      to 127.0.0.1; port 0 picks a free one)\n"
      + "  --css FILE          with --serve: the page's style sheet instead of the built-in one\n"
      + "  --allow-origin ORIGIN  with --serve: let pages of ORIGIN read the JSON and events\n"
      + "  --no-token          with --serve: answer without the secret token that the printed\n"
      + "                      address holds (then any program on this machine may read it)\n"
      + "  --token-file FILE   with --serve: where the token is kept from one start to the next\n"
      + "                      (default: "
      + (System.getProperty("os.name", "").startsWith("Windows")
              ? "%APPDATA%\\melvarin\\overlay-token"
              : "~/.config/melvarin/overlay-token")
      + ")\n"
      + "  --new-token         with --serve: make a new token (the old address stops working)\n"
      + "  --max-clients N     with --serve: event-stream clients at once (default "
      + OverlayServer.DEFAULT_MAX_CLIENTS + ")\n"
      + "  --history FILE      add a line to FILE for each track as it starts, with its time\n"
      + "                      (never rewriting what FILE holds; a new run is marked)\n"
      + "  --history-format TEMPLATE  the line: {elapsed} (since the run's first track),\n"
      + "                      {time}, {date} and the track's (default \"" + History.DEFAULT_FORMAT
      + "\")\n"
      + "  --settings FILE     the options in FILE, one a line (UTF-8: every character\n"
      + "                      reaches the tool whole, whatever the console)\n"
      + "  --help              show this text\n"
      + "  --version           show the version\n"
      + "\n"
      + "Exit status: 0 a track was printed, 1 the player is not running, 2 its block cannot\n"
      + "be read, 64 a usage error, 66 the --css file cannot be read, 69 the native library\n"
      + "cannot be loaded, 71 the server cannot listen, 74 FILE cannot be written.\n";

  private NowPlaying() {}

  /**
   * Runs the tool and exits the VM with its status.
   *
   * @param args the options, as {@code --help} lists them
   */
  public static void main(String[] args) {
    System.exit(run(WindowsCommandLine.args(args), StandardOutput.open(), System.err, AIMP::read));
  }

  /** What the command line asks for. */
  static final class Options {
    Template template = Template.parse(DEFAULT_FORMAT);
    boolean watch;
    long intervalMillis = DEFAULT_INTERVAL_MILLIS;
    Path output;
    String placeholder = "";
    boolean help;
    boolean version;
    boolean formatGiven;
    boolean json;
    /** --serve: the host as written (null: the loopback address) and the port, or -1. */
    String serveHost;
    int servePort = -1;
    Path css;
    String allowOrigin;
    int maxClients = OverlayServer.DEFAULT_MAX_CLIENTS;
    boolean maxClientsGiven;
    boolean noToken;
    Path history;
    Path tokenFile;
    boolean newToken;
    String historyFormat = History.DEFAULT_FORMAT;
  }

  /** A command line that cannot be followed. */
  static final class UsageError extends Exception {
    private static final long serialVersionUID = 1L;

    UsageError(String message) {
      super(message);
    }
  }

  static Options parse(String[] args) throws UsageError {
    try {
      args = SettingsFile.expand(args);
    } catch (IllegalArgumentException e) {
      throw new UsageError(e.getMessage());
    }
    Options options = new Options();
    for (int i = 0; i < args.length; i++) {
      String arg = args[i];
      String value = null;
      int equals = arg.indexOf('=');
      if (arg.startsWith("--") && equals > 0) {
        value = arg.substring(equals + 1);
        arg = arg.substring(0, equals);
      }
      switch (arg) {
        case "--help":
        case "-h":
          options.help = true;
          break;
        case "--version":
          options.version = true;
          break;
        case "--watch":
        case "--follow":
          options.watch = true;
          break;
        case "--json":
          options.json = true;
          break;
        case "--no-token":
          options.noToken = true;
          break;
        case "--new-token":
          options.newToken = true;
          break;
        case "--serve":
        case "--css":
        case "--allow-origin":
        case "--max-clients":
        case "--format":
        case "--interval":
        case "--output":
        case "--placeholder":
        case "--history":
        case "--history-format":
        case "--token-file":
          if (value == null) {
            if (i + 1 == args.length) {
              throw new UsageError(arg + " needs a value");
            }
            value = args[++i];
          }
          setValue(options, arg, value);
          continue;
        default:
          throw new UsageError(
              arg.startsWith("-") ? "unknown option " + arg : "unexpected argument " + arg);
      }
      if (value != null) {
        throw new UsageError(arg + " takes no value");
      }
    }
    checkCombination(options);
    return options;
  }

  private static void checkCombination(Options options) throws UsageError {
    if ((options.tokenFile != null || options.newToken)
        && (options.noToken || options.servePort < 0)) {
      throw new UsageError((options.tokenFile != null ? "--token-file" : "--new-token")
          + (options.noToken ? " and --no-token exclude each other" : " goes with --serve"));
    }
    if (options.history == null && !options.historyFormat.equals(History.DEFAULT_FORMAT)) {
      throw new UsageError("--history-format goes with --history");
    }
    if (options.json && options.formatGiven) {
      throw new UsageError("--json and --format exclude each other: the JSON holds every string");
    }
    if (options.json && options.output != null) {
      throw new UsageError("--json prints to standard output; it cannot be combined with --output");
    }
    if (options.servePort >= 0) {
      if (options.json || options.watch || options.output != null) {
        throw new UsageError("--serve follows the player by itself; it cannot be combined with "
            + (options.json         ? "--json"
                    : options.watch ? "--watch"
                                    : "--output"));
      }
    } else if (options.css != null || options.allowOrigin != null || options.maxClientsGiven
        || options.noToken) {
      throw new UsageError((options.css != null                  ? "--css"
                                   : options.allowOrigin != null ? "--allow-origin"
                                   : options.noToken             ? "--no-token"
                                                                 : "--max-clients")
          + " goes with --serve");
    }
  }

  /** Reads the value of --serve, --css, --allow-origin or --max-clients. */
  private static void setServeValue(Options options, String option, String value)
      throws UsageError {
    switch (option) {
      case "--serve":
        String host = null;
        String port = value;
        if (value.startsWith("[")) {
          int end = value.indexOf("]:");
          if (end < 0) {
            throw new UsageError("--serve: not [HOST]:PORT: " + value);
          }
          host = value.substring(1, end);
          port = value.substring(end + 2);
        } else if (value.indexOf(':') >= 0) {
          int colon = value.indexOf(':');
          if (value.indexOf(':', colon + 1) >= 0) {
            throw new UsageError("--serve: write an IPv6 address in brackets: ["
                + value.substring(0, value.lastIndexOf(':')) + "]:PORT");
          }
          host = value.substring(0, colon);
          port = value.substring(colon + 1);
        }
        if (host != null && host.isEmpty()) {
          throw new UsageError("--serve: the host is empty: " + value);
        }
        if (!port.matches("[0-9]{1,5}") || Integer.parseInt(port) > 65535) {
          throw new UsageError("--serve: not a port number from 0 to 65535: " + port);
        }
        options.serveHost = host;
        options.servePort = Integer.parseInt(port);
        break;
      case "--css":
        options.css = fileName(option, value);
        break;
      case "--allow-origin":
        options.allowOrigin = origin(value);
        break;
      default:
        if (!value.matches("[0-9]{1,4}") || Integer.parseInt(value) < 1
            || Integer.parseInt(value) > OverlayServer.MAX_MAX_CLIENTS) {
          throw new UsageError("--max-clients: a number from 1 to " + OverlayServer.MAX_MAX_CLIENTS
              + ", not " + value);
        }
        options.maxClients = Integer.parseInt(value);
        options.maxClientsGiven = true;
        break;
    }
  }

  /**
   * An origin as browsers send it in their Origin header: the scheme and the host in lower case,
   * the port only when it is not the scheme's own. What no browser sends (a path, a user, an
   * address that is not ASCII, a port past 65535) is refused.
   */
  static String origin(String value) throws UsageError {
    Matcher origin =
        Pattern
            .compile("(https?)://([A-Za-z0-9-]+(?:\\.[A-Za-z0-9-]+)*|\\[[0-9A-Fa-f:.]+\\])"
                    + "(?::([0-9]{1,5}))?",
                Pattern.CASE_INSENSITIVE)
            .matcher(value);
    if (!origin.matches()) {
      throw new UsageError("--allow-origin: not an origin such as https://example.com: " + value
          + (value.matches("(?i)https?://[^/]+/.*") ? " (an origin has no path, not even /)" : ""));
    }
    String scheme = origin.group(1).toLowerCase(Locale.ROOT);
    String host = origin.group(2).toLowerCase(Locale.ROOT);
    for (String label : host.startsWith("[") ? new String[0] : host.split("\\.")) {
      if (label.startsWith("-") || label.endsWith("-") || label.length() > 63) {
        throw new UsageError("--allow-origin: not a host name: " + origin.group(2));
      }
    }
    if (host.startsWith("[")) {
      InetAddress address;
      try {
        address = InetAddress.getByName(host);
      } catch (UnknownHostException e) {
        address = null;
      }
      if (!(address instanceof Inet6Address)) {
        throw new UsageError("--allow-origin: not an IPv6 address: " + origin.group(2));
      }
      host = "[" + ipv6(address.getAddress()) + "]";
    }
    String port = "";
    if (origin.group(3) != null) {
      int number = Integer.parseInt(origin.group(3));
      if (number > 65535) {
        throw new UsageError("--allow-origin: not a port number: " + origin.group(3));
      }
      boolean schemes =
          (scheme.equals("http") && number == 80) || (scheme.equals("https") && number == 443);
      port = schemes ? "" : ":" + number;
    }
    return scheme + "://" + host + port;
  }

  /** An IPv6 address as browsers write it: hex groups, the longest run of zeros as "::". */
  private static String ipv6(byte[] bytes) {
    int[] groups = new int[8];
    for (int i = 0; i < 8; i++) {
      groups[i] = ((bytes[2 * i] & 0xff) << 8) | (bytes[2 * i + 1] & 0xff);
    }
    int bestStart = -1;
    int bestLength = 1;
    for (int i = 0; i < 8;) {
      int j = i;
      while (j < 8 && groups[j] == 0) {
        j++;
      }
      if (j - i > bestLength) {
        bestStart = i;
        bestLength = j - i;
      }
      i = j == i ? i + 1 : j;
    }
    StringBuilder text = new StringBuilder();
    for (int i = 0; i < 8; i++) {
      if (i == bestStart) {
        text.append("::");
        i += bestLength - 1;
        continue;
      }
      if (text.length() > 0 && text.charAt(text.length() - 1) != ':') {
        text.append(':');
      }
      text.append(Integer.toHexString(groups[i]));
    }
    return text.toString();
  }

  private static Path fileName(String option, String value) throws UsageError {
    if (value.isEmpty()) {
      throw new UsageError(option + ": the file name is empty");
    }
    try {
      return Paths.get(value);
    } catch (RuntimeException e) {
      throw new UsageError(option + ": not a file name: " + value);
    }
  }

  private static void setValue(Options options, String option, String value) throws UsageError {
    switch (option) {
      case "--serve":
      case "--css":
      case "--allow-origin":
      case "--max-clients":
        setServeValue(options, option, value);
        break;
      case "--format":
        options.formatGiven = true;
        try {
          options.template = Template.parse(value);
        } catch (IllegalArgumentException e) {
          throw new UsageError("--format: " + e.getMessage());
        }
        break;
      case "--interval":
        long millis;
        try {
          millis = Long.parseLong(value);
        } catch (NumberFormatException e) {
          throw new UsageError("--interval: not a number of milliseconds: " + value);
        }
        if (millis < MIN_INTERVAL_MILLIS) {
          throw new UsageError("--interval: at least " + MIN_INTERVAL_MILLIS + " ms, not " + value);
        }
        options.intervalMillis = millis;
        break;
      case "--output":
        options.output = fileName(option, value);
        break;
      case "--history":
        options.history = fileName(option, value);
        break;
      case "--token-file":
        options.tokenFile = fileName(option, value);
        break;
      case "--history-format":
        try {
          History.checkFormat(value);
        } catch (IllegalArgumentException e) {
          throw new UsageError("--history-format: " + e.getMessage());
        }
        options.historyFormat = value;
        break;
      default:
        options.placeholder = value;
        break;
    }
  }

  /**
   * Runs the tool.
   *
   * @param source the player's readings
   * @return the exit status
   */
  static int run(String[] args, PrintStream out, PrintStream err, Supplier<Reading> source) {
    Options options;
    try {
      options = parse(args);
    } catch (UsageError e) {
      err.println("melvarin: " + e.getMessage());
      err.println("Try 'java -jar " + Main.JAR + " --help' for more information.");
      return EXIT_USAGE;
    }
    if (options.help) {
      out.print(USAGE);
      return EXIT_OK;
    }
    if (options.version) {
      out.println("melvarin " + Version.NUMBER);
      return EXIT_OK;
    }
    Reading first;
    try {
      first = source.get();
    } catch (LinkageError e) {
      err.println("melvarin: " + e.getMessage());
      return EXIT_NO_LIBRARY;
    }
    History history = null;
    if (options.history != null) {
      try {
        history =
            History.open(options.history, options.historyFormat, Clock.systemDefaultZone(), err);
      } catch (IOException e) {
        err.println("melvarin: --history: cannot open " + options.history + ": " + e.getMessage());
        return EXIT_CANNOT_WRITE;
      }
      history.record(first);
      source = history.recording(source);
    }
    try {
      if (options.servePort >= 0) {
        return serve(options, first, out, err, source);
      }
      if (options.output != null) {
        warnOfSharedFolder(options.output, err);
      }
      return options.watch ? watch(options, first, out, err, source)
                           : once(options, first, out, err);
    } finally {
      if (history != null) {
        try {
          history.close();
        } catch (IOException e) {
          err.println("melvarin: --history: " + e);
        }
      }
    }
  }

  /** Tells once that others may replace FILE, when its folder is one that they can change. */
  private static void warnOfSharedFolder(Path output, PrintStream err) {
    try {
      Path parent = output.toAbsolutePath().getParent();
      String warning = SafeFolder.sharedWarning(SafeFolder.resolve(parent, true));
      if (warning != null) {
        err.println("melvarin: warning: " + warning);
      }
    } catch (IOException e) {
      // The first write tells of it.
    }
  }

  /** Prints {@code reading} as a line of JSON, as UTF-8 whatever the console's encoding. */
  private static void printJson(PrintStream out, Reading reading) {
    byte[] line = (Json.of(reading) + "\n").getBytes(StandardCharsets.UTF_8);
    out.write(line, 0, line.length);
    out.flush();
  }

  private static int once(Options options, Reading reading, PrintStream out, PrintStream err) {
    if (options.json) {
      printJson(out, reading);
      return reading.isPlaying()                            ? EXIT_OK
          : reading.outcome() == Reading.Outcome.UNREADABLE ? EXIT_UNREADABLE
                                                            : EXIT_NOT_RUNNING;
    }
    if (options.output != null) {
      try {
        AtomicFile.write(options.output, fileText(options, reading));
      } catch (IOException e) {
        err.println("melvarin: cannot write " + options.output + ": " + e);
        return EXIT_CANNOT_WRITE;
      }
    }
    switch (reading.outcome()) {
      case PLAYING:
        out.println(options.template.format(reading.track().get()));
        return EXIT_OK;
      case UNREADABLE:
        err.println(UNREADABLE_MESSAGE);
        return EXIT_UNREADABLE;
      default:
        err.println(NOT_RUNNING_MESSAGE);
        return EXIT_NOT_RUNNING;
    }
  }

  private static String fileText(Options options, Reading reading) {
    return reading.isPlaying() ? options.template.format(reading.track().get())
                               : options.placeholder;
  }

  /**
   * Prints and writes what changes; the listener of the watcher. A write of FILE that failed is
   * tried again at every look at the player ({@link #retry()}) until it succeeds.
   */
  private static final class Follower implements Watcher.Listener {
    private final Options options;
    private final PrintStream out;
    private final PrintStream err;
    private final CountDownLatch outputClosed = new CountDownLatch(1);
    private String lastLine;
    private String lastFileText;
    /** The text FILE should hold but does not, after a failed write; null when it does. */
    private String pendingFileText;
    private String lastWriteError;

    Follower(Options options, PrintStream out, PrintStream err) {
      this.options = options;
      this.out = out;
      this.err = err;
    }

    @Override
    public void changed(Reading reading) {
      if (options.json) {
        printJson(out, reading);
        if (out.checkError()) {
          outputClosed.countDown();
        }
        return;
      }
      String line = reading.isPlaying() ? options.template.format(reading.track().get()) : "";
      // A blank line only when something was printed before it: the player stopped.
      if (!line.equals(lastLine) && !(lastLine == null && line.isEmpty())
          && outputClosed.getCount() != 0) {
        out.println(line);
        out.flush();
        if (out.checkError()) {
          // With FILE to keep, the tool goes on without its standard output.
          if (options.output != null) {
            err.println("melvarin: standard output failed; still keeping " + options.output);
          }
          outputClosed.countDown();
        }
      }
      lastLine = line;
      if (reading.outcome() == Reading.Outcome.UNREADABLE) {
        err.println(UNREADABLE_MESSAGE);
      }
      if (options.output != null) {
        String text = fileText(options, reading);
        if (!text.equals(lastFileText) || pendingFileText != null) {
          pendingFileText = text;
          retry();
        }
      }
    }

    /** Writes FILE if its last write failed; tells of each new failure once. */
    void retry() {
      if (pendingFileText == null) {
        return;
      }
      try {
        AtomicFile.write(options.output, pendingFileText);
        lastFileText = pendingFileText;
        pendingFileText = null;
        if (lastWriteError != null) {
          err.println("melvarin: wrote " + options.output + " again");
          lastWriteError = null;
        }
      } catch (IOException e) {
        String error = "melvarin: cannot write " + options.output + ": " + e;
        if (!error.equals(lastWriteError)) {
          err.println(error + " (trying again at each look)");
          lastWriteError = error;
        }
      }
    }
  }

  /**
   * Follows the player until interrupted, or until standard output fails when there is no FILE
   * to keep.
   */
  private static int watch(
      Options options, Reading first, PrintStream out, PrintStream err, Supplier<Reading> source) {
    Follower follower = new Follower(options, out, err);
    Reading[] pending = {first};
    Supplier<Reading> readings = () -> {
      // Each look first retries a write that failed.
      follower.retry();
      Reading reading = pending[0];
      if (reading == null) {
        return source.get();
      }
      pending[0] = null;
      return reading;
    };
    Watcher watcher = Watcher.start(
        readings, follower, options.intervalMillis, error -> error.printStackTrace(err));
    boolean interrupted = false;
    try {
      if (options.output == null) {
        follower.outputClosed.await();
      } else {
        new CountDownLatch(1).await();
      }
    } catch (InterruptedException e) {
      interrupted = true;
    } finally {
      // A write under way is finished before the tool ends.
      watcher.close(CLOSE_WAIT);
      if (interrupted) {
        Thread.currentThread().interrupt();
      }
    }
    return EXIT_OK;
  }

  /** A secret for the overlay's address: 24 random bytes, as hex. */
  static String newToken() {
    byte[] bytes = new byte[24];
    new SecureRandom().nextBytes(bytes);
    StringBuilder token = new StringBuilder();
    for (byte b : bytes) {
      token.append(String.format("%02x", b & 0xff));
    }
    return token.toString();
  }

  /** Serves the overlay and follows the player until interrupted. */
  private static int serve(
      Options options, Reading first, PrintStream out, PrintStream err, Supplier<Reading> source) {
    OverlayServer.Settings settings = new OverlayServer.Settings();
    settings.host = options.serveHost;
    settings.template = options.template;
    settings.allowOrigin = options.allowOrigin;
    settings.maxClients = options.maxClients;
    if (options.css != null) {
      try {
        settings.css = SafeFolder.readOwnFile(options.css, OverlayServer.MAX_CSS_BYTES);
      } catch (IOException e) {
        err.println("melvarin: --css: cannot read " + options.css + ": " + e.getMessage());
        return EXIT_NO_INPUT;
      }
    }
    if (!options.noToken) {
      Path tokenFile = options.tokenFile != null ? options.tokenFile : TokenStore.defaultFile();
      if (tokenFile == null) {
        err.println("melvarin: warning: no configuration folder to keep the token in (name a file"
            + " with --token-file): the address is new at each start");
        settings.token = newToken();
      } else {
        try {
          settings.token = TokenStore.token(
              tokenFile, options.tokenFile == null, options.newToken, NowPlaying::newToken);
        } catch (IOException e) {
          err.println("melvarin: the overlay's token: " + e.getMessage());
          return EXIT_CANNOT_WRITE;
        }
      }
    }
    InetAddress address;
    try {
      address = options.serveHost == null ? InetAddress.getLoopbackAddress()
                                          : InetAddress.getByName(options.serveHost);
    } catch (UnknownHostException e) {
      err.println("melvarin: --serve: unknown host " + options.serveHost);
      return EXIT_USAGE;
    }
    settings.address = new InetSocketAddress(address, options.servePort);
    OverlayServer server;
    try {
      server = OverlayServer.start(settings);
    } catch (IOException e) {
      err.println("melvarin: cannot listen on " + settings.address + ": " + e.getMessage());
      return EXIT_CANNOT_LISTEN;
    }
    try {
      if (!OverlayServer.isLoopback(address)) {
        err.println("melvarin: warning: listening on " + address.getHostAddress()
            + ", which other machines can reach: anyone there can see what is playing");
      }
      // The first reading is the server's before its address is printed: a request made as soon
      // as the address is known gets it, not the "not running" of a server that has read nothing.
      server.publish(first);
      if (first.outcome() == Reading.Outcome.UNREADABLE) {
        err.println(UNREADABLE_MESSAGE);
      }
      out.println("serving " + server.pageUrl());
      out.flush();
      Reading[] pending = {first};
      Supplier<Reading> readings = () -> {
        Reading reading = pending[0];
        if (reading == null) {
          return source.get();
        }
        pending[0] = null;
        return reading;
      };
      boolean[] firstHeard = {false};
      Watcher.Listener listener = reading -> {
        if (!firstHeard[0]) {
          firstHeard[0] = true;
          if (reading == first) {
            return; // published already
          }
        }
        server.publish(reading);
        if (reading.outcome() == Reading.Outcome.UNREADABLE) {
          err.println(UNREADABLE_MESSAGE);
        }
      };
      Watcher watcher = Watcher.start(
          readings, listener, options.intervalMillis, error -> error.printStackTrace(err));
      try {
        new CountDownLatch(1).await();
      } catch (InterruptedException e) {
        Thread.currentThread().interrupt();
      } finally {
        watcher.close();
      }
    } finally {
      server.close();
    }
    return EXIT_OK;
  }
}
