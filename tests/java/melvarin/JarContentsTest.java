package melvarin;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertNotNull;
import static org.junit.jupiter.api.Assertions.assertNull;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.ByteArrayInputStream;
import java.io.DataInputStream;
import java.io.IOException;
import java.io.InputStream;
import java.net.URL;
import java.net.URLClassLoader;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.Collections;
import java.util.List;
import java.util.Properties;
import java.util.Set;
import java.util.TreeSet;
import java.util.jar.Attributes;
import java.util.jar.JarEntry;
import java.util.jar.JarFile;
import java.util.stream.Collectors;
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
      String own = System.mapLibraryName("LibMelvarin");
      boolean windows = own.endsWith(".dll");
      assertArrayEquals(Files.readAllBytes(JavaVm.bin().resolve(own)),
          entry(jar, NATIVE + (windows ? "windows-x86_64/" : "linux-x86_64/") + own));
      String dll = System.getProperty("melvarin.windows.dll", "");
      if (windows) {
        return;
      }
      if (dll.isEmpty()) {
        assertNull(entry(jar, NATIVE + "windows-x86_64/LibMelvarin.dll"), "no DLL was given");
      } else {
        assertArrayEquals(Files.readAllBytes(Path.of(dll)),
            entry(jar, NATIVE + "windows-x86_64/LibMelvarin.dll"));
      }
    }
  }

  @Test
  void theToolIsTheMainClassAndEveryClassIsJava8ButTheModuleDescriptor() throws IOException {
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
        boolean descriptor = entry.getName().equals("META-INF/versions/9/module-info.class");
        assertTrue(descriptor || !entry.getName().startsWith("META-INF/"), entry.getName());
        try (DataInputStream in = new DataInputStream(jar.getInputStream(entry))) {
          assertEquals(0xCAFEBABE, in.readInt(), entry.getName());
          in.readUnsignedShort();
          assertEquals(descriptor ? 53 : 52, in.readUnsignedShort(),
              entry.getName() + ": class file version");
        }
      }
      assertEquals(true, classes > 1, "the jar holds classes");
    }
  }

  @Test
  void theManifestEnablesNativeAccessAndNamesTheVersion() throws Exception {
    try (JarFile jar = new JarFile(JavaVm.jar().toFile())) {
      Attributes main = jar.getManifest().getMainAttributes();
      assertEquals("true", main.getValue("Multi-Release"));
      assertEquals("ALL-UNNAMED", main.getValue("Enable-Native-Access"));
      assertEquals("LibMelvarin", main.getValue("Implementation-Title"));
      assertEquals(Version.NUMBER, main.getValue("Implementation-Version"));
      assertTrue(jar.isMultiRelease());
    }
    // Loaded from the jar alone, the package tells its version as the manifest says.
    try (URLClassLoader loader = new URLClassLoader(
             new URL[] {JavaVm.jar().toUri().toURL()}, ClassLoader.getPlatformClassLoader())) {
      Class<?> track = Class.forName("melvarin.Track", false, loader);
      assertEquals(loader, track.getClassLoader());
      assertEquals(Version.NUMBER, track.getPackage().getImplementationVersion());
    }
  }

  @Test
  void theMavenMetadataNamesOneArtifactAndItsLicence() throws IOException {
    try (JarFile jar = new JarFile(JavaVm.jar().toFile())) {
      List<String> poms = Collections.list(jar.entries())
                              .stream()
                              .map(JarEntry::getName)
                              .filter(name -> name.startsWith("META-INF/maven/"))
                              .filter(name -> !name.endsWith("/"))
                              .collect(Collectors.toList());
      String folder = "META-INF/maven/io.github.libmelvarin/melvarin/";
      assertEquals(List.of(folder + "pom.properties", folder + "pom.xml"), poms);
      Properties properties = new Properties();
      properties.load(new ByteArrayInputStream(entry(jar, folder + "pom.properties")));
      assertEquals("io.github.libmelvarin", properties.getProperty("groupId"));
      assertEquals("melvarin", properties.getProperty("artifactId"));
      assertEquals(Version.NUMBER, properties.getProperty("version"));
      String pom = new String(entry(jar, folder + "pom.xml"), StandardCharsets.UTF_8);
      assertTrue(pom.contains("<groupId>io.github.libmelvarin</groupId>"), pom);
      assertTrue(pom.contains("<artifactId>melvarin</artifactId>"), pom);
      assertTrue(pom.contains("<version>" + Version.NUMBER + "</version>"), pom);
      assertTrue(pom.contains("<name>Apache-2.0</name>"), pom);
      assertFalse(pom.contains("<dependency>"), "the jar needs nothing but the JDK");
      assertArrayEquals(Files.readAllBytes(JavaVm.bin().resolve("melvarin.pom")),
          pom.getBytes(StandardCharsets.UTF_8), "the pom beside the jar is the one inside");
      assertNotNull(entry(jar, "META-INF/LICENSE"));
    }
  }

  @Test
  void nothingButMetaInfAndThePackageSitsAtTheRoot() throws IOException {
    try (JarFile jar = new JarFile(JavaVm.jar().toFile())) {
      Set<String> roots = Collections.list(jar.entries())
                              .stream()
                              .map(entry -> entry.getName().replaceAll("/.*", "/"))
                              .collect(Collectors.toCollection(TreeSet::new));
      assertEquals(new TreeSet<>(List.of("META-INF/", "melvarin/")), roots);
    }
  }

  @Test
  void theSourcesAndJavadocJarsCoverEveryPublicClass() throws IOException {
    List<String> classes;
    try (JarFile jar = new JarFile(JavaVm.jar().toFile())) {
      classes = Collections.list(jar.entries())
                    .stream()
                    .map(JarEntry::getName)
                    .filter(name -> name.matches("melvarin/[A-Za-z]+\\.class"))
                    .collect(Collectors.toList());
    }
    assertTrue(classes.contains("melvarin/AIMP.class"), classes::toString);
    try (JarFile sources = new JarFile(JavaVm.bin().resolve("melvarin-sources.jar").toFile());
         JarFile javadoc = new JarFile(JavaVm.bin().resolve("melvarin-javadoc.jar").toFile())) {
      for (String name : classes) {
        String stem = name.substring(0, name.length() - ".class".length());
        assertNotNull(sources.getJarEntry(stem + ".java"), stem + ".java in the sources jar");
      }
      assertNotNull(sources.getJarEntry("module-info.java"));
      assertNotNull(sources.getJarEntry("melvarin/package-info.java"));
      assertNotNull(javadoc.getJarEntry("index.html"));
      for (String page : List.of("AIMP", "Reading", "Track", "Watcher", "NativeLibrary",
               "NowPlaying", "package-summary")) {
        assertNotNull(javadoc.getJarEntry("melvarin/" + page + ".html"), page + ".html");
      }
    }
  }
}
