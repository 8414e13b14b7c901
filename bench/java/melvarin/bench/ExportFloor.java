package melvarin.bench;

/** The floor of {@code AIMP.currentTrack()}: the kernel calls and the JNI calls alone. */
final class ExportFloor {
  static {
    System.loadLibrary("MelvarinBenchFloor");
  }

  private ExportFloor() {}

  /**
   * {@code {artist, title, album}} of a well-formed block through a shared read-only mapping, or
   * null when there is none.
   */
  static native String[] currentTrack();

  /**
   * The same through one pread of the block into a buffer on the stack, as the library's POSIX
   * stand-in reads it.
   */
  static native String[] currentTrackRead();

  /**
   * The kernel calls of {@link #currentTrackRead()} alone, with no JNI call and no Java object:
   * the bytes read plus the block's first album-length byte, or -1 when there is no block.
   */
  static native int kernelCallsOnly();
}
