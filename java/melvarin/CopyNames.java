package melvarin;

import java.util.Locale;
import java.util.zip.CRC32;

/**
 * The names of the bundled library: its resource in the jar, by the system and the processor
 * that {@code os.name} and {@code os.arch} name, and each copy's name in a cache.
 */
final class CopyNames {
  private CopyNames() {}

  /**
   * The jar's name for a system's library, e.g. {@code
   * melvarin/native/linux-x86_64/libLibMelvarin.so}: under the package's own folder, so that a
   * fat jar never merges it with another library's.
   */
  static String bundledResourceName(String osName, String osArch) {
    String os = osFolder(osName);
    return "melvarin/native/" + os + "-" + archFolder(osArch) + "/" + libraryFileName(os);
  }

  static String osFolder(String osName) {
    String name = osName == null ? "" : osName.toLowerCase(Locale.ROOT);
    if (name.startsWith("windows")) {
      return "windows";
    }
    if (name.startsWith("linux")) {
      return "linux";
    }
    if (name.startsWith("mac") || name.startsWith("darwin")) {
      return "macos";
    }
    return name.replaceAll("[^a-z0-9]", "");
  }

  static String archFolder(String osArch) {
    String arch = osArch == null ? "" : osArch.toLowerCase(Locale.ROOT);
    if (arch.equals("amd64") || arch.equals("x86_64") || arch.equals("x64")) {
      return "x86_64";
    }
    if (arch.equals("arm64")) {
      return "aarch64";
    }
    return arch.replaceAll("[^a-z0-9_]", "");
  }

  static String libraryFileName(String osFolder) {
    switch (osFolder) {
      case "windows":
        return LibraryLoader.LIBRARY_NAME + ".dll";
      case "macos":
        return "lib" + LibraryLoader.LIBRARY_NAME + ".dylib";
      default:
        return "lib" + LibraryLoader.LIBRARY_NAME + ".so";
    }
  }

  /**
   * The copy's name in a cache: the library's name with its length and CRC-32, so that each
   * content has a name of its own, and the {@code index}-th class loader of one VM a copy of
   * its own. The name only keeps versions apart; every copy is compared with the jar's bytes
   * before it is loaded.
   */
  static String copyName(String resource, byte[] bytes, int index) {
    String fileName = resource.substring(resource.lastIndexOf('/') + 1);
    int dot = fileName.lastIndexOf('.');
    CRC32 crc = new CRC32();
    crc.update(bytes, 0, bytes.length);
    String hex = Long.toHexString(crc.getValue() | 0x100000000L).substring(1);
    String key = bytes.length + "-" + hex + (index == 0 ? "" : "-" + (index + 1));
    return fileName.substring(0, dot) + "-" + key + fileName.substring(dot);
  }
}
