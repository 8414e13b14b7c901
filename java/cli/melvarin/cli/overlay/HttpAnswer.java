package melvarin.cli.overlay;

import java.nio.charset.StandardCharsets;
import java.util.Arrays;
import java.util.LinkedHashMap;
import java.util.Map;

/**
 * An answer: its status, headers and body, or the start of an event stream; and its bytes. Every
 * answer carries the server's safety headers and closes its connection.
 */
final class HttpAnswer {
  static final String CONTENT_SECURITY_POLICY = "default-src 'none'; script-src 'self'; "
      + "style-src 'self'; connect-src 'self'; base-uri 'none'; "
      + "form-action 'none'; frame-ancestors 'none'";
  /** The policy of the overlay's page in a frame: the same, but that this server's pages may. */
  static final String FRAMED_SECURITY_POLICY =
      CONTENT_SECURITY_POLICY.replace("frame-ancestors 'none'", "frame-ancestors 'self'");
  /** The policy of the setup page: the same, but that it may frame this server's pages. */
  static final String SETUP_SECURITY_POLICY = CONTENT_SECURITY_POLICY.replace(
      "connect-src 'self';", "connect-src 'self'; frame-src 'self';");

  final int status;
  final Map<String, String> headers = new LinkedHashMap<>();
  /**
   * Whether an event stream's request carried the token (or this start's key): such a stream
   * takes a place from another when all are taken.
   */
  boolean carriesToken;
  byte[] body = new byte[0];
  /** An answer to HEAD: the headers alone. */
  boolean head;
  /** The start of an event stream: the headers, then the events. */
  boolean stream;

  HttpAnswer(int status) {
    this.status = status;
    headers.put("Content-Security-Policy", CONTENT_SECURITY_POLICY);
    headers.put("X-Content-Type-Options", "nosniff");
    headers.put("Referrer-Policy", "no-referrer");
    headers.put("Cache-Control", "no-store");
    headers.put("Cross-Origin-Resource-Policy", "same-origin");
  }

  static HttpAnswer error(int status, String text) {
    return content(status, "text/plain; charset=utf-8", text.getBytes(StandardCharsets.UTF_8));
  }

  static HttpAnswer content(int status, String type, byte[] body) {
    HttpAnswer answer = new HttpAnswer(status);
    answer.headers.put("Content-Type", type);
    answer.body = body;
    return answer;
  }

  /** The bytes to send: with a Content-Length, or without one for a stream's start. */
  byte[] bytes(boolean withLength) {
    StringBuilder text = new StringBuilder("HTTP/1.1 ")
                             .append(status)
                             .append(' ')
                             .append(reason(status))
                             .append("\r\n");
    if (withLength) {
      headers.put("Content-Length", Integer.toString(body.length));
    }
    headers.put("Connection", "close");
    for (Map.Entry<String, String> header : headers.entrySet()) {
      text.append(header.getKey()).append(": ").append(header.getValue()).append("\r\n");
    }
    byte[] start = text.append("\r\n").toString().getBytes(StandardCharsets.ISO_8859_1);
    if (head || stream || body.length == 0) {
      return start;
    }
    byte[] all = Arrays.copyOf(start, start.length + body.length);
    System.arraycopy(body, 0, all, start.length, body.length);
    return all;
  }

  /** The body as text, for tests and messages. */
  String text() {
    return new String(body, StandardCharsets.UTF_8);
  }

  private static String reason(int status) {
    switch (status) {
      case 200:
        return "OK";
      case 204:
        return "No Content";
      case 400:
        return "Bad Request";
      case 403:
        return "Forbidden";
      case 404:
        return "Not Found";
      case 405:
        return "Method Not Allowed";
      case 431:
        return "Request Header Fields Too Large";
      default:
        return "Service Unavailable";
    }
  }
}
