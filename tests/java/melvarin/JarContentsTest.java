package melvarin;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNotNull;
import static org.junit.jupiter.api.Assertions.assertNull;

import java.io.DataInputStream;
import java.io.IOException;
import java.io.InputStream;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.Collections;
import java.util.jar.JarEntry;
import java.util.jar.JarFile;
import org.junit.jupiter.api.Test;

/** The one jar: Java 8 classes, the tool as its main class, and the native builds inside. */
class JarContentsTest {
  /** Where the native builds sit: under the package's folder, never at the jar's root. */
  private static final String NATIVE = "melvarin/native/";

  private static byte[] entry(JarFile jar, String name) throws IOException {
    JarEntry entry = jar.getJarEntry(name);
    if (entry == null) {
      return null;
    }
    try (InputStream in = jar.getInputStream(entry)) {
      return in.readAllBytes();
    }
  }

  @Test
  void theJarHoldsTheNativeBuildsByteForByte() throws IOException {
    try (JarFile jar = new JarFile(JavaVm.jar().toFile())) {
      assertArrayEquals(Files.readAllBytes(JavaVm.bin().resolve("libLibMelvarin.so")),
          entry(jar, NATIVE + "linux-x86_64/libLibMelvarin.so"));
      String dll = System.getProperty("melvarin.windows.dll", "");
      if (dll.isEmpty()) {
        assertNull(entry(jar, NATIVE + "windows-x86_64/LibMelvarin.dll"), "no DLL was given");
      } else {
        assertArrayEquals(
            Files.readAllBytes(Path.of(dll)), entry(jar, NATIVE + "windows-x86_64/LibMelvarin.dll"));
      }
    }
  }

  @Test
  void theToolIsTheMainClassAndEveryClassIsJava8() throws IOException {
    try (JarFile jar = new JarFile(JavaVm.jar().toFile())) {
      assertNotNull(jar.getManifest());
      assertEquals(
          "melvarin.NowPlaying", jar.getManifest().getMainAttributes().getValue("Main-Class"));
      int classes = 0;
      for (JarEntry entry : Collections.list(jar.entries())) {
        if (!entry.getName().endsWith(".class")) {
          continue;
        }
        classes++;
        try (DataInputStream in = new DataInputStream(jar.getInputStream(entry))) {
          assertEquals(0xCAFEBABE, in.readInt(), entry.getName());
          in.readUnsignedShort();
          assertEquals(52, in.readUnsignedShort(), entry.getName() + ": class file version");
        }
      }
      assertEquals(true, classes > 0, "the jar holds classes");
    }
  }
}
