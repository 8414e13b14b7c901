package melvarin.cli.overlay;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNotNull;
import static org.junit.jupiter.api.Assertions.assertNull;

import java.util.stream.Stream;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.Arguments;
import org.junit.jupiter.params.provider.MethodSource;

/** A request head, parsed: its parts, and what is no request. */
class HttpRequestTest {
  private static final String HOST = "Host: 127.0.0.1:8080\r\n";

  /** Heads that are not HTTP/1.0 or 1.1 requests. */
  static Stream<Arguments> malformedHeads() {
    return Stream.of(Arguments.of("GET / HTTP/2.0\r\n" + HOST),
        Arguments.of("GET / HTTP/1.2\r\n" + HOST), Arguments.of("GET / HTTP/1.9\r\n" + HOST),
        Arguments.of("GET / HTTP/1.10\r\n" + HOST), Arguments.of("GET / HTTP/1.\r\n" + HOST),
        Arguments.of("GET  / HTTP/1.1\r\n" + HOST), Arguments.of("get / HTTP/1.1\r\n" + HOST),
        Arguments.of("GET /\u00e9 HTTP/1.1\r\n" + HOST),
        Arguments.of("GET / HTTP/1.1\r\nNo colon\r\n"),
        Arguments.of("GET / HTTP/1.1\r\n: empty name\r\n"),
        Arguments.of("GET / HTTP/1.1\r\nBad name: x\r\n"),
        // Control characters in a value: a NUL, a bare CR, others; not even around a Host.
        Arguments.of("GET / HTTP/1.1\r\nHost: 127.0.0.1:8080\u0000\r\n"),
        Arguments.of("GET / HTTP/1.1\r\nHost: \u0000127.0.0.1:8080\r\n"),
        Arguments.of("GET / HTTP/1.1\r\nHost: 127.0.0.1:8080\u000b\r\n"),
        Arguments.of("GET / HTTP/1.1\r\n" + HOST + "X-A: a\rb\r\n"),
        Arguments.of("GET / HTTP/1.1\r\n" + HOST + "X-A: a\r\r\n"),
        Arguments.of("GET / HTTP/1.1\r\n" + HOST + "X-A: a\u0000b\r\n"),
        Arguments.of("GET / HTTP/1.1\r\n" + HOST + "X-A: \u007f\r\n"));
  }

  @ParameterizedTest(name = "{0}")
  @MethodSource("malformedHeads")
  void aMalformedHeadIsNoRequest(String head) {
    assertNull(HttpRequest.parse(head.substring(0, head.length() - 2)));
  }

  @Test
  void aHeadIsReadIntoItsPartsAndEachValueOfAName() {
    HttpRequest request =
        HttpRequest.parse("GET /events?token=x HTTP/1.0\nHost: 127.0.0.1:8080\r\nX-A: 1\r\nx-a: 2");
    assertNotNull(request);
    assertEquals("GET", request.method);
    assertEquals("/events", request.path());
    assertEquals("token=x", request.query());
    assertEquals("HTTP/1.0", request.version);
    assertEquals("127.0.0.1:8080", request.header("host"));
    assertNull(request.header("x-a"), "a name given twice has no one value");
    assertEquals(2, request.headers.get("x-a").size());
  }
}
