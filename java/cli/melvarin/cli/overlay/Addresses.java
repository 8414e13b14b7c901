package melvarin.cli.overlay;

import java.net.Inet6Address;
import java.net.InetAddress;

/**
 * Addresses as browsers write them in a Host header, an origin or an address bar: the one place
 * that knows an IPv6 address's text and its brackets.
 */
public final class Addresses {
  private Addresses() {}

  /**
   * An address as browsers write it in a Host header or an origin (without brackets): IPv4 in
   * dotted decimal, IPv6 in hex groups with the longest run of zeros as "::", no zone.
   */
  public static String literal(InetAddress address) {
    if (address instanceof Inet6Address) {
      return ipv6(address.getAddress());
    }
    return address.getHostAddress();
  }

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

  /**
   * A host name or an address literal as it stands before a port: an IPv6 address (a name with
   * a colon) in brackets, anything else as it is.
   */
  public static String bracketed(String name) {
    return name.indexOf(':') >= 0 ? "[" + name + "]" : name;
  }

  /** {@link #literal}, in brackets for IPv6. */
  public static String bracketed(InetAddress address) {
    String text = literal(address);
    return address instanceof Inet6Address ? "[" + text + "]" : text;
  }
}
