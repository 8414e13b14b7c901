package melvarin.cli;

import java.io.BufferedReader;
import java.io.IOException;
import java.io.InputStreamReader;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.NoSuchFileException;
import java.nio.file.Path;
import java.util.concurrent.BlockingQueue;
import java.util.concurrent.LinkedBlockingQueue;
import java.util.concurrent.TimeUnit;

/** What the tool writes, as the tests read it: a file's text, and the lines of a running tool. */
public final class ToolOutput {
  /** How long a file or a line is waited for: generous, for a loaded 2-core machine under Wine. */
  private static final long WAIT_SECONDS = 60;

  private ToolOutput() {}

  /** The whole file, as UTF-8. */
  public static String read(Path file) throws IOException {
    return new String(Files.readAllBytes(file), StandardCharsets.UTF_8);
  }

  /** Waits until {@code file} holds {@code content}, exactly. */
  public static void waitForFile(Path file, String content) throws Exception {
    long deadline = System.nanoTime() + TimeUnit.SECONDS.toNanos(WAIT_SECONDS);
    String last = null;
    while (System.nanoTime() < deadline) {
      try {
        last = read(file);
        if (last.equals(content)) {
          return;
        }
      } catch (NoSuchFileException e) {
        // Not yet written.
      }
      Thread.sleep(10);
    }
    throw new AssertionError("the file never held [" + content + "], last [" + last + "]");
  }

  /** The lines that a tool's process prints, read as they come by a thread of their own. */
  public static final class Lines {
    private final BlockingQueue<String> lines = new LinkedBlockingQueue<>();
    private final Thread reader;

    /** Starts reading {@code tool}'s standard output. */
    public Lines(Process tool) {
      reader = new Thread(() -> {
        try (BufferedReader out = new BufferedReader(
                 new InputStreamReader(tool.getInputStream(), StandardCharsets.UTF_8))) {
          for (String line; (line = out.readLine()) != null;) lines.add(line);
        } catch (IOException e) {
          lines.add("<read failed: " + e + ">");
        }
      });
      reader.start();
    }

    /** The next line. */
    public String next() throws InterruptedException {
      String line = lines.poll(WAIT_SECONDS, TimeUnit.SECONDS);
      if (line == null) {
        throw new AssertionError("the tool printed no line");
      }
      return line;
    }

    /** The next line within {@code millis}, or null. */
    public String poll(long millis) throws InterruptedException {
      return lines.poll(millis, TimeUnit.MILLISECONDS);
    }

    /** Waits for the reader to reach the output's end (once the tool has ended). */
    public void join() throws InterruptedException {
      reader.join();
    }
  }
}
