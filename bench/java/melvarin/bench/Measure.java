package melvarin.bench;

import java.util.Arrays;
import java.util.function.Supplier;
import melvarin.AIMP;

/**
 * Everything the benchmarks time that returns the track's strings: the export, its floors and
 * the peers, each with where it runs. The harness checks that all of them return the same strings
 * on a block before any is timed.
 */
enum Measure {
  EXPORT("export", Where.ANYWHERE, false),
  /** The kernel and JNI calls alone, through a shared mapping: the floor the target is set on. */
  FLOOR_SHARED_MAPPING("floor-shared-mapping", Where.HOST, true),
  /** The same calls as the library makes (open, fstat check, pread, close) and the JNI calls. */
  FLOOR_AS_LIBRARY("floor-as-library", Where.HOST, true),
  PLAIN_JAVA("peer-plain-java", Where.HOST, false),
  JNA("peer-jna", Where.HOST, false),
  /** java.lang.foreign with the library's owner and type check (fstat). */
  FOREIGN("peer-ffm", Where.HOST_FOREIGN, false),
  /** java.lang.foreign without it: shm_open, pread, close. */
  FOREIGN_UNCHECKED("peer-ffm-unchecked", Where.HOST_FOREIGN, false),
  /** JNA making the Windows build's calls, under Windows (or Wine). */
  JNA_WIN32("peer-jna-win32", Where.WINDOWS, false);

  private enum Where { ANYWHERE, HOST, HOST_FOREIGN, WINDOWS }

  static final boolean ON_WINDOWS = System.getProperty("os.name").startsWith("Windows");

  final String label;
  private final Where where;
  /** A floor handles only the well-formed blocks that are timed. */
  final boolean floor;

  Measure(String label, Where where, boolean floor) {
    this.label = label;
    this.where = where;
    this.floor = floor;
  }

  boolean available() {
    switch (where) {
      case HOST:
        return !ON_WINDOWS;
      case HOST_FOREIGN:
        return !ON_WINDOWS && Foreign.AVAILABLE;
      case WINDOWS:
        return ON_WINDOWS;
      default:
        return true;
    }
  }

  String[] call() {
    switch (this) {
      case EXPORT:
        return AIMP.currentTrack();
      case FLOOR_SHARED_MAPPING:
        return ExportFloor.currentTrack();
      case FLOOR_AS_LIBRARY:
        return ExportFloor.currentTrackRead();
      case PLAIN_JAVA:
        return PlainJavaPeer.currentTrack();
      case JNA:
        return JnaPeer.currentTrack();
      case FOREIGN:
        return Foreign.CHECKED.get();
      case FOREIGN_UNCHECKED:
        return Foreign.UNCHECKED.get();
      default:
        return JnaWin32Peer.currentTrack();
    }
  }

  /** Throws unless the measure returns `expected` on the block published now. */
  void expect(String block, String[] expected) {
    String[] actual = call();
    if (!Arrays.equals(expected, actual)) {
      throw new IllegalStateException(label + " on " + block + ": expected "
          + Arrays.toString(expected) + ", got " + Arrays.toString(actual));
    }
  }

  /**
   * The peers through java.lang.foreign, built apart with JDK 22 or later (ForeignPeer.java), when
   * this VM is one and their jar is on the class path. Final fields, so that the JIT sees one
   * implementation at each call.
   */
  static final class Foreign {
    static final Supplier<String[]> CHECKED = peer("withCheck");
    static final Supplier<String[]> UNCHECKED = peer("withoutCheck");
    static final boolean AVAILABLE = CHECKED != null && UNCHECKED != null;

    private Foreign() {}

    @SuppressWarnings("unchecked")
    private static Supplier<String[]> peer(String factory) {
      if (Runtime.version().feature() < 22) {
        return null;
      }
      try {
        return (Supplier<String[]>) Class.forName("melvarin.bench.ForeignPeer")
            .getMethod(factory)
            .invoke(null);
      } catch (ClassNotFoundException e) {
        return null;
      } catch (ReflectiveOperationException e) {
        throw new IllegalStateException("the java.lang.foreign peer cannot start", e);
      }
    }
  }
}
