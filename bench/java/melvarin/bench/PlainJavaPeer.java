package melvarin.bench;

import java.io.IOException;
import java.nio.ByteBuffer;
import java.nio.ByteOrder;
import java.nio.channels.FileChannel;
import java.nio.file.NoSuchFileException;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.nio.file.StandardOpenOption;

/**
 * What a Java developer would write without the library, in plain Java: map the shared-memory
 * object's file read-only, read the lengths from a little-endian buffer, and copy each string
 * into a {@code char[]} for {@code new String(char[])}. It keeps the same rules as the library
 * (at most 255 units, nothing past byte 2048, no high surrogate left by a cut), so that both
 * return the same strings. Java 17 cannot unmap a buffer: each call's mapping lives until the
 * garbage collector frees its buffer.
 */
final class PlainJavaPeer {
  private static final Path BLOCK = Paths.get("/dev/shm/AIMP2_RemoteInfo");
  private static final int BLOCK_SIZE = 2048;
  private static final int STRINGS_START = 88;
  private static final long MAX_UNITS = 255;

  private PlainJavaPeer() {}

  static String[] currentTrack() {
    try (FileChannel channel = FileChannel.open(BLOCK, StandardOpenOption.READ)) {
      if (channel.size() < BLOCK_SIZE) {
        return new String[3];
      }
      ByteBuffer block =
          channel.map(FileChannel.MapMode.READ_ONLY, 0, BLOCK_SIZE).order(ByteOrder.LITTLE_ENDIAN);
      long album = Integer.toUnsignedLong(block.getInt(40));
      long artist = Integer.toUnsignedLong(block.getInt(44));
      long skipped = Integer.toUnsignedLong(block.getInt(48))
          + Integer.toUnsignedLong(block.getInt(52)) + Integer.toUnsignedLong(block.getInt(56));
      long title = Integer.toUnsignedLong(block.getInt(60));
      long artistStart = STRINGS_START + 2 * album;
      long titleStart = artistStart + 2 * (artist + skipped);
      return new String[] {string(block, artistStart, artist), string(block, titleStart, title),
          string(block, STRINGS_START, album)};
    } catch (NoSuchFileException e) {
      return null;
    } catch (IOException e) {
      return new String[3];
    }
  }

  private static String string(ByteBuffer block, long start, long declared) {
    long inView = start < BLOCK_SIZE ? (BLOCK_SIZE - start) / 2 : 0;
    int count = (int) Math.min(Math.min(declared, MAX_UNITS), inView);
    char[] units = new char[count];
    if (count > 0) {
      ByteBuffer from = block.duplicate().order(ByteOrder.LITTLE_ENDIAN);
      from.position((int) start);
      from.asCharBuffer().get(units);
    }
    if (count < declared && count > 0 && Character.isHighSurrogate(units[count - 1])) {
      char[] shorter = new char[count - 1];
      System.arraycopy(units, 0, shorter, 0, count - 1);
      units = shorter;
    }
    return new String(units);
  }
}
