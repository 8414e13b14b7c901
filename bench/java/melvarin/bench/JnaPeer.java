package melvarin.bench;

import com.sun.jna.Native;
import com.sun.jna.Pointer;

/**
 * What a Java developer would write without the library, with JNA: the same kernel calls as the
 * library's POSIX stand-in (shm_open, fstat, mmap, munmap, close), bound by JNA's direct mapping
 * (its fastest), and the strings read from the mapped view with the same rules as the library.
 */
final class JnaPeer {
  private static final int O_RDONLY = 0;
  private static final int O_CLOEXEC = 0x80000;
  private static final int PROT_READ = 1;
  private static final int MAP_SHARED = 1;
  private static final int BLOCK_SIZE = 2048;
  private static final int STAT_SIZE = 144; // struct stat on x86-64 Linux
  private static final int STAT_SIZE_OFFSET = 48; // its st_size

  static {
    Native.register("c");
  }

  private JnaPeer() {}

  private static native int shm_open(String name, int flags, int mode);

  private static native int fstat(int fd, byte[] status);

  private static native Pointer mmap(
      Pointer address, long length, int protection, int flags, int fd, long offset);

  private static native int munmap(Pointer address, long length);

  private static native int close(int fd);

  static String[] currentTrack() {
    int fd = shm_open("/AIMP2_RemoteInfo", O_RDONLY | O_CLOEXEC, 0);
    if (fd < 0) {
      return null;
    }
    try {
      byte[] status = new byte[STAT_SIZE];
      if (fstat(fd, status) != 0 || sizeOf(status) < BLOCK_SIZE) {
        return new String[3];
      }
      Pointer view = mmap(null, BLOCK_SIZE, PROT_READ, MAP_SHARED, fd, 0);
      if (view == null || Pointer.nativeValue(view) == -1) {
        return new String[3];
      }
      try {
        return ViewStrings.track(view);
      } finally {
        munmap(view, BLOCK_SIZE);
      }
    } finally {
      close(fd);
    }
  }

  private static long sizeOf(byte[] status) {
    long size = 0;
    for (int i = 7; i >= 0; i--) {
      size = (size << 8) | (status[STAT_SIZE_OFFSET + i] & 0xFF);
    }
    return size;
  }
}
