package melvarin.cli.overlay;

import java.util.ArrayList;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Locale;
import java.util.Map;

/** A request head, parsed: its request line and its header fields. */
final class HttpRequest {
  final String method;
  final String target;
  final String version;
  /** Header names in lower case; each with every value it was given. */
  final Map<String, List<String>> headers = new LinkedHashMap<>();

  private HttpRequest(String method, String target, String version) {
    this.method = method;
    this.target = target;
    this.version = version;
  }

  /**
   * Reads a head: the request line and the header lines, without the blank line that ends them.
   *
   * @return the request, or null when it is not a well-formed HTTP/1.0 or 1.1 head: a field
   *     value with a control character but a tab (a NUL, a bare CR) makes it none
   */
  static HttpRequest parse(String text) {
    String[] lines = text.split("\r?\n", -1);
    String[] start = lines[0].split(" ", -1);
    if (start.length != 3 || !start[0].matches("[A-Z]{1,16}") || !start[2].matches("HTTP/1\\.[01]")
        || !start[1].matches("[\\x21-\\x7e]+")) {
      return null;
    }
    HttpRequest request = new HttpRequest(start[0], start[1], start[2]);
    for (int i = 1; i < lines.length; i++) {
      String line = lines[i];
      int colon = line.indexOf(':');
      if (colon <= 0 || !line.substring(0, colon).matches("[!#$%&'*+.^_`|~0-9A-Za-z-]+")) {
        return null;
      }
      String value = withoutSpace(line.substring(colon + 1));
      if (!isFieldValue(value)) {
        return null;
      }
      request.headers
          .computeIfAbsent(
              line.substring(0, colon).toLowerCase(Locale.ROOT), name -> new ArrayList<>())
          .add(value);
    }
    return request;
  }

  /** A value without the spaces and tabs around it (and nothing else: a NUL is part of it). */
  private static String withoutSpace(String text) {
    int start = 0;
    int end = text.length();
    while (start < end && (text.charAt(start) == ' ' || text.charAt(start) == '\t')) {
      start++;
    }
    while (end > start && (text.charAt(end - 1) == ' ' || text.charAt(end - 1) == '\t')) {
      end--;
    }
    return text.substring(start, end);
  }

  /** Whether a value holds no control character but tabs: no NUL, no bare CR. */
  private static boolean isFieldValue(String value) {
    for (int i = 0; i < value.length(); i++) {
      char c = value.charAt(i);
      if ((c < 0x20 && c != '\t') || c == 0x7f) {
        return false;
      }
    }
    return true;
  }

  /** How many times the header was given. */
  int count(String name) {
    List<String> values = headers.get(name);
    return values == null ? 0 : values.size();
  }

  /** The header's one value; null when it is missing or given more than once. */
  String header(String name) {
    List<String> values = headers.get(name);
    return values == null || values.size() != 1 ? null : values.get(0);
  }

  boolean has(String name) {
    return headers.containsKey(name);
  }

  /** The target's path: all before its {@code ?}. */
  String path() {
    int question = target.indexOf('?');
    return question < 0 ? target : target.substring(0, question);
  }

  /** The target's query: all after its {@code ?}, or null. */
  String query() {
    int question = target.indexOf('?');
    return question < 0 ? null : target.substring(question + 1);
  }
}
