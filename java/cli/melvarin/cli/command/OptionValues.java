package melvarin.cli.command;

import java.net.Inet6Address;
import java.net.InetAddress;
import java.net.UnknownHostException;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.util.Locale;
import java.util.regex.Matcher;
import java.util.regex.Pattern;
import melvarin.cli.overlay.Addresses;

/**
 * The values of {@code --serve} and {@code --allow-origin}: addresses as the command line gives
 * them.
 */
final class OptionValues {
  private OptionValues() {}

  /** Reads {@code [HOST:]PORT}, an IPv6 HOST in brackets. */
  static void serve(CommandLine.Options options, String option, String value)
      throws CommandLine.UsageError {
    String host = null;
    String port = value;
    if (value.startsWith("[")) {
      int end = value.indexOf("]:");
      if (end < 0) {
        throw new CommandLine.UsageError(option + ": not [HOST]:PORT: " + value);
      }
      host = value.substring(1, end);
      port = value.substring(end + 2);
    } else if (value.indexOf(':') >= 0) {
      int colon = value.indexOf(':');
      if (value.indexOf(':', colon + 1) >= 0) {
        throw new CommandLine.UsageError(option + ": write an IPv6 address in brackets: ["
            + value.substring(0, value.lastIndexOf(':')) + "]:PORT");
      }
      host = value.substring(0, colon);
      port = value.substring(colon + 1);
    }
    if (host != null && host.isEmpty()) {
      throw new CommandLine.UsageError(option + ": the host is empty: " + value);
    }
    if (!port.matches("[0-9]{1,5}") || Integer.parseInt(port) > 65535) {
      throw new CommandLine.UsageError(option + ": not a port number from 0 to 65535: " + port);
    }
    options.serveHost = host;
    options.servePort = Integer.parseInt(port);
  }

  /**
   * An origin as browsers send it in their Origin header: the scheme and the host in lower case,
   * the port only when it is not the scheme's own. What no browser sends (a path, a user, an
   * address that is not ASCII, a port past 65535) is refused.
   */
  static String origin(String value) throws CommandLine.UsageError {
    Matcher origin =
        Pattern
            .compile("(https?)://([A-Za-z0-9-]+(?:\\.[A-Za-z0-9-]+)*|\\[[0-9A-Fa-f:.]+\\])"
                    + "(?::([0-9]{1,5}))?",
                Pattern.CASE_INSENSITIVE)
            .matcher(value);
    if (!origin.matches()) {
      throw new CommandLine.UsageError(
          "--allow-origin: not an origin such as https://example.com: " + value
          + (value.matches("(?i)https?://[^/]+/.*") ? " (an origin has no path, not even /)" : ""));
    }
    String scheme = origin.group(1).toLowerCase(Locale.ROOT);
    String host = origin.group(2).toLowerCase(Locale.ROOT);
    for (String label : host.startsWith("[") ? new String[0] : host.split("\\.")) {
      if (label.startsWith("-") || label.endsWith("-") || label.length() > 63) {
        throw new CommandLine.UsageError("--allow-origin: not a host name: " + origin.group(2));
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
        throw new CommandLine.UsageError("--allow-origin: not an IPv6 address: " + origin.group(2));
      }
      host = Addresses.bracketed(address);
    }
    String port = "";
    if (origin.group(3) != null) {
      int number = Integer.parseInt(origin.group(3));
      if (number > 65535) {
        throw new CommandLine.UsageError("--allow-origin: not a port number: " + origin.group(3));
      }
      boolean schemes =
          (scheme.equals("http") && number == 80) || (scheme.equals("https") && number == 443);
      port = schemes ? "" : ":" + number;
    }
    return scheme + "://" + host + port;
  }

  /** A whole number from {@code min} to {@code max}. */
  static long number(String option, String value, long min, long max)
      throws CommandLine.UsageError {
    if (!value.matches("[0-9]{1,18}") || Long.parseLong(value) < min
        || Long.parseLong(value) > max) {
      throw new CommandLine.UsageError(
          option + ": a number from " + min + " to " + max + ", not " + value);
    }
    return Long.parseLong(value);
  }

  static long interval(String option, String value) throws CommandLine.UsageError {
    long millis;
    try {
      millis = Long.parseLong(value);
    } catch (NumberFormatException e) {
      throw new CommandLine.UsageError(option + ": not a number of milliseconds: " + value);
    }
    if (millis < CommandLine.MIN_INTERVAL_MILLIS) {
      throw new CommandLine.UsageError(
          option + ": at least " + CommandLine.MIN_INTERVAL_MILLIS + " ms, not " + value);
    }
    return millis;
  }

  static Path fileName(String option, String value) throws CommandLine.UsageError {
    if (value.isEmpty()) {
      throw new CommandLine.UsageError(option + ": the file name is empty");
    }
    try {
      return Paths.get(value);
    } catch (RuntimeException e) {
      throw new CommandLine.UsageError(option + ": not a file name: " + value);
    }
  }
}
