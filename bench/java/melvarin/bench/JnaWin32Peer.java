package melvarin.bench;

import com.sun.jna.Native;
import com.sun.jna.Pointer;
import com.sun.jna.WString;

/**
 * What a Java developer on Windows would write without the library, with JNA: the Windows build's
 * own calls — OpenFileMappingW, MapViewOfFile of 2048 bytes, VirtualQuery until every page of the
 * view is known to be committed and readable, UnmapViewOfFile, CloseHandle — bound by JNA's
 * direct mapping (its fastest), and the strings read from the view with the library's rules
 * (ViewStrings). JNA's jar from Maven Central carries its Windows native library.
 */
final class JnaWin32Peer {
  private static final int FILE_MAP_READ = 4;
  private static final long BLOCK_SIZE = 2048;
  private static final WString NAME = new WString("AIMP2_RemoteInfo");
  // MEMORY_BASIC_INFORMATION on x64: 48 bytes; where its fields lie.
  private static final int MBI_SIZE = 48;
  private static final int MBI_BASE_ADDRESS = 0;
  private static final int MBI_REGION_SIZE = 24;
  private static final int MBI_STATE = 32;
  private static final int MBI_PROTECT = 36;
  private static final int MEM_COMMIT = 0x1000;
  private static final int PAGE_NOACCESS = 0x01;
  private static final int PAGE_GUARD = 0x100;
  private static final int READABLE = 0x02 | 0x04 | 0x08 | 0x20 | 0x40 | 0x80;

  static {
    Native.register("kernel32");
  }

  private JnaWin32Peer() {}

  private static native Pointer OpenFileMappingW(int access, boolean inherit, WString name);

  private static native Pointer MapViewOfFile(
      Pointer mapping, int access, int offsetHigh, int offsetLow, long bytes);

  private static native long VirtualQuery(Pointer address, byte[] information, long length);

  private static native boolean UnmapViewOfFile(Pointer view);

  private static native boolean CloseHandle(Pointer handle);

  static String[] currentTrack() {
    Pointer mapping = OpenFileMappingW(FILE_MAP_READ, false, NAME);
    if (mapping == null) {
      return null;
    }
    try {
      Pointer view = MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, BLOCK_SIZE);
      if (view == null) {
        return new String[3];
      }
      try {
        if (!readable(view)) {
          return new String[3];
        }
        return ViewStrings.track(view);
      } finally {
        UnmapViewOfFile(view);
      }
    } finally {
      CloseHandle(mapping);
    }
  }

  /** Each run of pages the view spans is committed and allows reading, as the library asks. */
  private static boolean readable(Pointer view) {
    long at = Pointer.nativeValue(view);
    long end = at + BLOCK_SIZE;
    byte[] run = new byte[MBI_SIZE];
    while (at < end) {
      if (VirtualQuery(new Pointer(at), run, MBI_SIZE) != MBI_SIZE) {
        return false;
      }
      int protection = intAt(run, MBI_PROTECT);
      if (intAt(run, MBI_STATE) != MEM_COMMIT || (protection & (PAGE_GUARD | PAGE_NOACCESS)) != 0
          || (protection & READABLE) == 0) {
        return false;
      }
      long runEnd = longAt(run, MBI_BASE_ADDRESS) + longAt(run, MBI_REGION_SIZE);
      if (runEnd <= at) {
        return false;
      }
      at = runEnd;
    }
    return true;
  }

  private static int intAt(byte[] bytes, int offset) {
    return (bytes[offset] & 0xFF) | (bytes[offset + 1] & 0xFF) << 8
        | (bytes[offset + 2] & 0xFF) << 16 | (bytes[offset + 3] & 0xFF) << 24;
  }

  private static long longAt(byte[] bytes, int offset) {
    return Integer.toUnsignedLong(intAt(bytes, offset)) | (long) intAt(bytes, offset + 4) << 32;
  }
}
