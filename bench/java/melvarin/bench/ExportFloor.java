package melvarin.bench;

/** The floor of {@code AIMP.currentTrack()}: the kernel calls and the JNI calls alone. */
final class ExportFloor {
  static {
    System.loadLibrary("MelvarinBenchFloor");
  }

  private ExportFloor() {}

  /** {@code {artist, title, album}} of a well-formed block, or null when there is none. */
  static native String[] currentTrack();
}
