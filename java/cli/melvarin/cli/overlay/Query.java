package melvarin.cli.overlay;

import java.util.ArrayList;
import java.util.Collections;
import java.util.List;

/**
 * A request target's query, cut into its pairs as written: {@code a=1&b&c=} is {@code a} with
 * {@code 1}, {@code b} without a value, and {@code c} with an empty one. Nothing is decoded here:
 * the token is compared as sent, and the page's parameters are decoded by their table.
 */
final class Query {
  /** One {@code name=value} of the query, as written. */
  static final class Pair {
    final String name;
    /** The text after the first {@code =}, or null for a pair without one. */
    final String value;

    private Pair(String name, String value) {
      this.name = name;
      this.value = value;
    }
  }

  private Query() {}

  /** The pairs of {@code query} in their order; none for a null or empty query. */
  static List<Pair> pairs(String query) {
    if (query == null || query.isEmpty()) {
      return Collections.emptyList();
    }
    List<Pair> pairs = new ArrayList<>();
    for (String pair : query.split("&", -1)) {
      int equals = pair.indexOf('=');
      pairs.add(equals < 0 ? new Pair(pair, null)
                           : new Pair(pair.substring(0, equals), pair.substring(equals + 1)));
    }
    return pairs;
  }
}
