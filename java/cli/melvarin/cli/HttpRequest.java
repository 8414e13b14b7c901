package melvarin.cli;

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
   * @return the request, or null when it is not a well-formed HTTP/1.0 or 1.1 head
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
      request.headers
          .computeIfAbsent(
              line.substring(0, colon).toLowerCase(Locale.ROOT), name -> new ArrayList<>())
          .add(line.substring(colon + 1).trim());
    }
    return request;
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
