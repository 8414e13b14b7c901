package melvarin;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.fail;

import java.io.BufferedReader;
import java.io.IOException;
import java.io.InputStreamReader;
import java.nio.charset.Charset;
import java.nio.charset.StandardCharsets;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.concurrent.TimeUnit;

/**
 * The stand-in player as a child process: started with its options, ready once it has published
 * its block, and ended (removing the block) by closing its standard input.
 */
public final class StandInPlayer implements AutoCloseable {
  private final Process process;
  private boolean stopped;

  private StandInPlayer(Process process) {
    this.process = process;
  }

  /** The player program, from the system property that the build sets. */
  static String executable() {
    String path = System.getProperty("melvarin.player");
    if (path == null) {
      fail("the system property melvarin.player names no stand-in player");
    }
    return path;
  }

  /** Starts the player with {@code options} and waits until it has published its block. */
  public static StandInPlayer start(String... options) throws IOException {
    boolean ascii = Arrays.stream(options).allMatch(o -> o.chars().allMatch(c -> c < 0x80));
    if (!ascii
        && !Charset.forName(System.getProperty("sun.jnu.encoding", "?"))
                .equals(StandardCharsets.UTF_8)) {
      fail("non-ASCII arguments need a UTF-8 locale (LC_ALL=C.UTF-8); sun.jnu.encoding is "
          + System.getProperty("sun.jnu.encoding"));
    }
    List<String> command = new ArrayList<>();
    command.add(executable());
    command.add("--until-stdin-closes");
    command.addAll(Arrays.asList(options));
    Process process =
        new ProcessBuilder(command).redirectError(ProcessBuilder.Redirect.INHERIT).start();
    StandInPlayer player = new StandInPlayer(process);
    BufferedReader out =
        new BufferedReader(new InputStreamReader(process.getInputStream(), StandardCharsets.UTF_8));
    String line = out.readLine();
    if (!"ready".equals(line)) {
      player.kill();
      fail("the stand-in player " + command + " did not become ready: " + line);
    }
    return player;
  }

  /** Ends the player by closing its input, and waits for it: its block is gone afterwards. */
  void stop() throws IOException {
    if (stopped) {
      return;
    }
    stopped = true;
    process.getOutputStream().close();
    boolean ended;
    try {
      ended = process.waitFor(10, TimeUnit.SECONDS);
    } catch (InterruptedException e) {
      kill();
      Thread.currentThread().interrupt();
      throw new IOException("interrupted while waiting for the stand-in player", e);
    }
    if (!ended) {
      kill();
      fail("the stand-in player did not end when its input closed");
    }
    assertEquals(0, process.exitValue(), "the stand-in player's exit status");
  }

  private void kill() {
    stopped = true;
    process.destroyForcibly();
    try {
      process.waitFor(10, TimeUnit.SECONDS);
    } catch (InterruptedException e) {
      Thread.currentThread().interrupt();
    }
  }

  @Override
  public void close() throws IOException {
    stop();
  }
}
