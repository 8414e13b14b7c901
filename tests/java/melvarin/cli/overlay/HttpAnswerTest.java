package melvarin.cli.overlay;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.nio.charset.StandardCharsets;
import java.util.LinkedHashMap;
import java.util.Map;
import java.util.stream.Stream;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.Arguments;
import org.junit.jupiter.params.provider.MethodSource;

/** An answer's bytes: its status line and headers as sent. */
class HttpAnswerTest {
  /** Each status the server sends, one that RFC 9110 names and it does not, and unknown ones. */
  static Stream<Arguments> statusLines() {
    return Stream.of(Arguments.of(200, "HTTP/1.1 200 OK"),
        Arguments.of(204, "HTTP/1.1 204 No Content"), Arguments.of(400, "HTTP/1.1 400 Bad Request"),
        Arguments.of(403, "HTTP/1.1 403 Forbidden"), Arguments.of(404, "HTTP/1.1 404 Not Found"),
        Arguments.of(405, "HTTP/1.1 405 Method Not Allowed"),
        Arguments.of(431, "HTTP/1.1 431 Request Header Fields Too Large"),
        Arguments.of(503, "HTTP/1.1 503 Service Unavailable"),
        Arguments.of(500, "HTTP/1.1 500 Internal Server Error"), Arguments.of(418, "HTTP/1.1 418 "),
        Arguments.of(299, "HTTP/1.1 299 "));
  }

  @ParameterizedTest(name = "{0}")
  @MethodSource("statusLines")
  void theStatusLineHasTheReasonOfItsCodeOrNone(int status, String line) {
    String sent =
        new String(HttpAnswer.error(status, "x").bytes(true), StandardCharsets.ISO_8859_1);
    assertEquals(line, sent.substring(0, sent.indexOf("\r\n")));
  }

  @Test
  void itsBytesLeaveTheHeadersAsTheyWere() {
    HttpAnswer answer = HttpAnswer.content(200, "text/plain", new byte[] {'a', 'b'});
    Map<String, String> before = new LinkedHashMap<>(answer.headers);
    byte[] stream = answer.bytes(false);
    byte[] first = answer.bytes(true);
    assertEquals(before, answer.headers, "neither the length nor Connection is added to them");
    assertArrayEquals(first, answer.bytes(true), "the same bytes each time");
    String text = new String(first, StandardCharsets.ISO_8859_1);
    assertTrue(text.contains("\r\nContent-Length: 2\r\nConnection: close\r\n\r\nab"), text);
    assertTrue(!new String(stream, StandardCharsets.ISO_8859_1).contains("Content-Length"),
        "a stream's start, asked for first, has no length");
  }
}
