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
 * through the Foreign Function and Memory API, in two forms. {@link #withCheck()} makes the
 * library's own calls and check — {@code shm_open} (not through a link, without waiting), {@code
 * fstat} and {@code geteuid} (a regular file of this user, or no block), {@code pread} of 2048
 * bytes into a segment until full, {@code close} — so that it does the same work; {@link
 * #withoutCheck()} makes only {@code shm_open}, one {@code pread} and {@code close}. Both copy the
 * three strings out of the segment with the library's rules (at most 255 units, nothing past byte
 * 2048, no high surrogate left by a cut). Each is a {@link Supplier}, so that the harness, built
 * for Java 17, calls it through an interface that the JIT sees one implementation of.
 */
public final class ForeignPeer {
  private static final int BLOCK_SIZE = 2048;
  private static final int STRINGS_START = 88;
  private static final long MAX_UNITS = 255;
  private static final int O_RDONLY = 0;
  private static final int O_NONBLOCK = 04000;
  private static final int O_NOFOLLOW = 0400000;
  private static final int O_CLOEXEC = 02000000;
  // struct stat on x86-64 Linux: its size, and where st_mode and st_uid lie.
  private static final long STAT_SIZE = 144;
  private static final long ST_MODE = 24;
  private static final long ST_UID = 28;
  private static final int S_IFMT = 0170000;
  private static final int S_IFREG = 0100000;
  private static final ValueLayout.OfInt LENGTH = JAVA_INT.withOrder(ByteOrder.LITTLE_ENDIAN);
  private static final ValueLayout.OfChar UNIT =
      ValueLayout.JAVA_CHAR.withOrder(ByteOrder.LITTLE_ENDIAN);

  private static final Linker LINKER = Linker.nativeLinker();
  private static final MethodHandle SHM_OPEN =
      function("shm_open", FunctionDescriptor.of(JAVA_INT, ADDRESS, JAVA_INT, JAVA_INT));
  private static final MethodHandle PREAD =
      function("pread", FunctionDescriptor.of(JAVA_LONG, JAVA_INT, ADDRESS, JAVA_LONG, JAVA_LONG));
  private static final MethodHandle FSTAT =
      function("fstat", FunctionDescriptor.of(JAVA_INT, JAVA_INT, ADDRESS));
  private static final MethodHandle GETEUID = function("geteuid", FunctionDescriptor.of(JAVA_INT));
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

  private ForeignPeer() {}

  /** The peer that makes the library's calls and check. */
  public static Supplier<String[]> withCheck() {
    return new Checked();
  }

  /** The peer that makes shm_open, one pread and close, and no check. */
  public static Supplier<String[]> withoutCheck() {
    return new Unchecked();
  }

  private static final class Checked implements Supplier<String[]> {
    @Override
    public String[] get() {
      try {
        return currentTrackChecked();
      } catch (Throwable e) {
        throw new IllegalStateException(e);
      }
    }
  }

  private static final class Unchecked implements Supplier<String[]> {
    @Override
    public String[] get() {
      try {
        return currentTrackUnchecked();
      } catch (Throwable e) {
        throw new IllegalStateException(e);
      }
    }
  }

  static String[] currentTrackChecked() throws Throwable {
    int fd = (int) SHM_OPEN.invokeExact(NAME, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC, 0);
    if (fd < 0) {
      return null;
    }
    try (Arena arena = Arena.ofConfined()) {
      MemorySegment status = arena.allocate(STAT_SIZE, 8);
      if ((int) FSTAT.invokeExact(fd, status) != 0
          || (status.get(JAVA_INT, ST_MODE) & S_IFMT) != S_IFREG
          || status.get(JAVA_INT, ST_UID) != (int) GETEUID.invokeExact()) {
        return null;
      }
      MemorySegment block = arena.allocate(BLOCK_SIZE);
      long filled = 0;
      while (filled < BLOCK_SIZE) {
        long read =
            (long) PREAD.invokeExact(fd, block.asSlice(filled), (long) BLOCK_SIZE - filled, filled);
        if (read <= 0) {
          // EINTR cannot happen here: no handler of ours interrupts the call.
          return new String[3];
        }
        filled += read;
      }
      return strings(block);
    } finally {
      int closed = (int) CLOSE.invokeExact(fd);
      assert closed == 0;
    }
  }

  static String[] currentTrackUnchecked() throws Throwable {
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
      return strings(block);
    } finally {
      int closed = (int) CLOSE.invokeExact(fd);
      assert closed == 0;
    }
  }

  private static String[] strings(MemorySegment block) {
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
