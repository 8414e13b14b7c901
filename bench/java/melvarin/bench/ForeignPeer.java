package melvarin.bench;

import static java.lang.foreign.ValueLayout.ADDRESS;
import static java.lang.foreign.ValueLayout.JAVA_INT;
import static java.lang.foreign.ValueLayout.JAVA_LONG;

import java.lang.foreign.Arena;
import java.lang.foreign.FunctionDescriptor;
import java.lang.foreign.Linker;
import java.lang.foreign.MemorySegment;
import java.lang.foreign.ValueLayout;
import java.lang.invoke.MethodHandle;
import java.nio.ByteOrder;
import java.util.function.Supplier;

/**
 * What a Java developer on JDK 22 or later could write instead of any native library: plain Java
 * through the Foreign Function and Memory API, making the library's own calls — {@code
 * shm_open}, one {@code pread} of 2048 bytes into a segment, {@code close} — and then copying the
 * three strings out of the segment with the library's rules (at most 255 units, nothing past byte
 * 2048, no high surrogate left by a cut). A {@link Supplier}, so that the harness, built for
 * Java 17, calls it through an interface that the JIT sees one implementation of.
 */
public final class ForeignPeer implements Supplier<String[]> {
  private static final int BLOCK_SIZE = 2048;
  private static final int STRINGS_START = 88;
  private static final long MAX_UNITS = 255;
  private static final int O_RDONLY = 0;
  private static final int O_CLOEXEC = 02000000;
  private static final ValueLayout.OfInt LENGTH = JAVA_INT.withOrder(ByteOrder.LITTLE_ENDIAN);
  private static final ValueLayout.OfChar UNIT =
      ValueLayout.JAVA_CHAR.withOrder(ByteOrder.LITTLE_ENDIAN);

  private static final Linker LINKER = Linker.nativeLinker();
  private static final MethodHandle SHM_OPEN =
      function("shm_open", FunctionDescriptor.of(JAVA_INT, ADDRESS, JAVA_INT, JAVA_INT));
  private static final MethodHandle PREAD =
      function("pread", FunctionDescriptor.of(JAVA_LONG, JAVA_INT, ADDRESS, JAVA_LONG, JAVA_LONG));
  private static final MethodHandle CLOSE =
      function("close", FunctionDescriptor.of(JAVA_INT, JAVA_INT));
  private static final MemorySegment NAME = Arena.global().allocateFrom("/AIMP2_RemoteInfo");

  /** Restricted: the VM runs with --enable-native-access=ALL-UNNAMED, as for the export. */
  @SuppressWarnings("restricted")
  private static MethodHandle function(String name, FunctionDescriptor descriptor) {
    return LINKER.downcallHandle(
        LINKER.defaultLookup().find(name).orElseThrow(
            () -> new IllegalStateException("no " + name + " in the C library")),
        descriptor);
  }

  @Override
  public String[] get() {
    try {
      return currentTrack();
    } catch (Throwable e) {
      throw new IllegalStateException(e);
    }
  }

  static String[] currentTrack() throws Throwable {
    int fd = (int) SHM_OPEN.invokeExact(NAME, O_RDONLY | O_CLOEXEC, 0);
    if (fd < 0) {
      return null;
    }
    try (Arena arena = Arena.ofConfined()) {
      MemorySegment block = arena.allocate(BLOCK_SIZE);
      long read = (long) PREAD.invokeExact(fd, block, (long) BLOCK_SIZE, 0L);
      if (read != BLOCK_SIZE) {
        return new String[3];
      }
      long album = Integer.toUnsignedLong(block.get(LENGTH, 40));
      long artist = Integer.toUnsignedLong(block.get(LENGTH, 44));
      long skipped = Integer.toUnsignedLong(block.get(LENGTH, 48))
          + Integer.toUnsignedLong(block.get(LENGTH, 52))
          + Integer.toUnsignedLong(block.get(LENGTH, 56));
      long title = Integer.toUnsignedLong(block.get(LENGTH, 60));
      long artistStart = STRINGS_START + 2 * album;
      long titleStart = artistStart + 2 * (artist + skipped);
      return new String[] {string(block, artistStart, artist), string(block, titleStart, title),
          string(block, STRINGS_START, album)};
    } finally {
      int closed = (int) CLOSE.invokeExact(fd);
      assert closed == 0;
    }
  }

  private static String string(MemorySegment block, long start, long declared) {
    long inView = start < BLOCK_SIZE ? (BLOCK_SIZE - start) / 2 : 0;
    int count = (int) Math.min(Math.min(declared, MAX_UNITS), inView);
    if (count > 0 && count < declared
        && Character.isHighSurrogate(block.get(UNIT, start + 2L * (count - 1)))) {
      count--;
    }
    char[] units = new char[count];
    MemorySegment.copy(block, UNIT, start, units, 0, count);
    return new String(units);
  }
}
