package melvarin.bench;

import java.io.BufferedReader;
import java.io.IOException;
import java.io.InputStreamReader;
import java.nio.charset.StandardCharsets;
import java.util.ArrayList;
import java.util.List;

/**
 * The stand-in player (melvarin-player, or melvarin-player.exe under Wine), publishing one block
 * until its standard input is closed.
 */
final class Player implements AutoCloseable {
  /** The system property that names the stand-in player's program. */
  static final String PROPERTY = "melvarin.bench.player";

  private final Process process;
  private boolean closed;

  Player(List<String> arguments) throws IOException {
    this(program(), arguments);
  }

  Player(String program, List<String> arguments) throws IOException {
    List<String> command = new ArrayList<>();
    command.add(program);
    command.addAll(arguments);
    command.add("--until-stdin-closes");
    process = new ProcessBuilder(command).redirectErrorStream(true).start();
    BufferedReader output =
        new BufferedReader(new InputStreamReader(process.getInputStream(), StandardCharsets.UTF_8));
    String line = output.readLine();
    if (!"ready".equals(line)) {
      process.destroy();
      throw new IOException("the stand-in player did not start: " + line);
    }
  }

  static String program() {
    String program = System.getProperty(PROPERTY);
    if (program == null) {
      throw new IllegalStateException("set -D" + PROPERTY + " to the stand-in player's program");
    }
    return program;
  }

  @Override
  public void close() throws IOException {
    if (closed) {
      return;
    }
    closed = true;
    process.getOutputStream().close();
    int status;
    try {
      status = process.waitFor();
    } catch (InterruptedException e) {
      Thread.currentThread().interrupt();
      throw new IOException("interrupted while the stand-in player ended", e);
    }
    if (status != 0) {
      throw new IOException("the stand-in player ended with status " + status);
    }
  }
}
