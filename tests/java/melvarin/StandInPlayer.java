package melvarin;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.fail;

import java.io.BufferedReader;
import java.io.File;
import java.io.IOException;
import java.io.InputStreamReader;
import java.nio.charset.Charset;
import java.nio.charset.StandardCharsets;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.Set;
import java.util.concurrent.ConcurrentHashMap;
import java.util.concurrent.TimeUnit;

/**
 * The stand-in player as a child process: started with its options, ready once it has published
 * its block, and ended (removing the block) by closing its standard input.
 */
public final class StandInPlayer implements AutoCloseable {
  /**
   * The players of this VM not yet ended. A case past its time limit is failed and its thread
   * left behind, not stopped, so its player would go on holding the one block name and fail every
   * case after it; the next start ends such a player first.
   */
  private static final Set<StandInPlayer> RUNNING = ConcurrentHashMap.newKeySet();

  /**
   * The track that a reader sees when it looks between the player's making of its block and its
   * writing of the strings: every string empty. A test of what the first look after a start sees
   * passes over it; as JSON members, and as a template's text with no fields.
   */
  public static final String EMPTY_TRACK_JSON = "\"artist\":\"\",\"title\":\"\",\"album\":\"\"";

  private final Process process;
  private volatile boolean stopped;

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
    // Windows hands a child its arguments in UTF-16, whatever the code pages.
    boolean windows = File.separatorChar == '\\';
    if (!ascii && !windows
        && !Charset.forName(System.getProperty("sun.jnu.encoding", "?"))
                .equals(StandardCharsets.UTF_8)) {
      fail("non-ASCII arguments need a UTF-8 locale (LC_ALL=C.UTF-8); sun.jnu.encoding is "
          + System.getProperty("sun.jnu.encoding"));
    }
    endLeftOvers();
    List<String> command = new ArrayList<>();
    command.add(executable());
    command.add("--until-stdin-closes");
    command.addAll(Arrays.asList(options));
    Process process = JavaVm.startRetryingWine(new ProcessBuilder(Platform.command(command))
                                                   .redirectError(ProcessBuilder.Redirect.INHERIT));
    StandInPlayer player = new StandInPlayer(process);
    RUNNING.add(player);
    BufferedReader out =
        new BufferedReader(new InputStreamReader(process.getInputStream(), StandardCharsets.UTF_8));
    String line = out.readLine();
    if (!"ready".equals(line)) {
      player.kill();
      fail("the stand-in player " + command + " did not become ready: " + line);
    }
    return player;
  }

  /** Ends the players that cases which ran out of time left running. */
  private static void endLeftOvers() {
    for (StandInPlayer player : RUNNING) {
      player.kill();
    }
  }

  /** Ends the player by closing its input, and waits for it: its block is gone afterwards. */
  void stop() throws IOException {
    RUNNING.remove(this);
    if (stopped) {
      return;
    }
    stopped = true;
    process.getOutputStream().close();
    boolean ended;
    try {
      ended = process.waitFor(30, TimeUnit.SECONDS);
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
    RUNNING.remove(this);
    stopped = true;
    end(process);
  }

  /** Asks the player to end (it removes its block, as on Ctrl+C), and kills it if it does not. */
  private static void end(Process process) {
    process.destroy();
    try {
      if (!process.waitFor(30, TimeUnit.SECONDS)) {
        process.destroyForcibly().waitFor(30, TimeUnit.SECONDS);
      }
    } catch (InterruptedException e) {
      Thread.currentThread().interrupt();
    }
  }

  @Override
  public void close() throws IOException {
    stop();
  }
}
