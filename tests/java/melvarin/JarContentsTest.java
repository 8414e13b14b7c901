package melvarin;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertNotNull;
import static org.junit.jupiter.api.Assertions.assertNull;
import static org.junit.jupiter.api.Assertions.assertThrows;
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
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.EnumSource;

/**
 * The two jars: the library's (Java 8 classes, the native builds inside, AIMP's three lines as its
 * main class) and the tool's (Java 8 classes and the overlay page, finding the library's jar
 * beside it), each with its module descriptor, Maven metadata and -sources and -javadoc jars.
 */
class JarContentsTest {
  /** One of the two artifacts, as the build names its files. */
  enum Artifact {
    LIBRARY("melvarin", "melvarin.AIMP", "melvarin"),
    TOOL("melvarin-cli", "melvarin.cli.Main", "melvarin/cli");

    final String name;
    final String mainClass;
    final String packageFolder;

    Artifact(String name, String mainClass, String packageFolder) {
      this.name = name;
      this.mainClass = mainClass;
      this.packageFolder = packageFolder;
    }

    Path jar() {
      return this == LIBRARY ? JavaVm.jar() : JavaVm.cliJar();
    }

    Path companion(String suffix) {
      return JavaVm.bin().resolve(name + suffix);
    }
  }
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

  @ParameterizedTest
  @EnumSource(Artifact.class)
  void eachJarsMainClassAndEveryClassIsJava8ButTheModuleDescriptor(Artifact artifact)
      throws IOException {
    try (JarFile jar = new JarFile(artifact.jar().toFile())) {
      assertNotNull(jar.getManifest());
      assertEquals(
          artifact.mainClass, jar.getManifest().getMainAttributes().getValue("Main-Class"));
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

  @ParameterizedTest
  @EnumSource(Artifact.class)
  void eachManifestEnablesNativeAccessAndNamesTheVersion(Artifact artifact) throws Exception {
    try (JarFile jar = new JarFile(artifact.jar().toFile())) {
      Attributes main = jar.getManifest().getMainAttributes();
      assertEquals("true", main.getValue("Multi-Release"));
      // java -jar of either: the library's System.load runs in the unnamed module.
      assertEquals("ALL-UNNAMED", main.getValue("Enable-Native-Access"));
      assertEquals(artifact == Artifact.LIBRARY ? "LibMelvarin" : "LibMelvarin tool",
          main.getValue("Implementation-Title"));
      assertEquals(Version.NUMBER, main.getValue("Implementation-Version"));
      // The tool's jar finds the library's beside it, as the release folder names it
      // (melvarin-VERSION.jar) and as the build and cmake --install do (melvarin.jar).
      String classPath =
          artifact == Artifact.LIBRARY ? null : "melvarin-" + Version.NUMBER + ".jar melvarin.jar";
      assertEquals(classPath, main.getValue("Class-Path"));
      assertTrue(jar.isMultiRelease());
    }
  }

  @Test
  void theLibraryJarHoldsNoPartOfTheTool() throws IOException {
    try (JarFile jar = new JarFile(JavaVm.jar().toFile())) {
      List<String> names = Collections.list(jar.entries())
                               .stream()
                               .map(JarEntry::getName)
                               .collect(Collectors.toList());
      for (String name : names) {
        assertFalse(name.startsWith("melvarin/cli/") || name.contains("overlay")
                || name.contains("NowPlaying") || name.contains("Json"),
            name + " belongs to the tool");
      }
      assertTrue(names.contains("melvarin/AIMP.class"), names::toString);
    }
    assertThrows(NoSuchMethodException.class, () -> Reading.class.getMethod("toJson"));
  }

  @Test
  void thePackagesTellTheirVersionAsTheManifestsSay() throws Exception {
    // Loaded from the jar alone, the package tells its version as the manifest says.
    try (URLClassLoader loader = new URLClassLoader(
             new URL[] {JavaVm.jar().toUri().toURL()}, ClassLoader.getPlatformClassLoader())) {
      Class<?> track = Class.forName("melvarin.Track", false, loader);
      assertEquals(loader, track.getClassLoader());
      assertEquals(Version.NUMBER, track.getPackage().getImplementationVersion());
    }
  }

  @ParameterizedTest
  @EnumSource(Artifact.class)
  void theMavenMetadataNamesOneArtifactAndItsLicence(Artifact artifact) throws IOException {
    try (JarFile jar = new JarFile(artifact.jar().toFile())) {
      List<String> poms = Collections.list(jar.entries())
                              .stream()
                              .map(JarEntry::getName)
                              .filter(name -> name.startsWith("META-INF/maven/"))
                              .filter(name -> !name.endsWith("/"))
                              .collect(Collectors.toList());
      String folder = "META-INF/maven/io.github.libmelvarin/" + artifact.name + "/";
      assertEquals(List.of(folder + "pom.properties", folder + "pom.xml"), poms);
      Properties properties = new Properties();
      properties.load(new ByteArrayInputStream(entry(jar, folder + "pom.properties")));
      assertEquals("io.github.libmelvarin", properties.getProperty("groupId"));
      assertEquals(artifact.name, properties.getProperty("artifactId"));
      assertEquals(Version.NUMBER, properties.getProperty("version"));
      String pom = new String(entry(jar, folder + "pom.xml"), StandardCharsets.UTF_8);
      assertTrue(pom.contains("<groupId>io.github.libmelvarin</groupId>"), pom);
      assertTrue(pom.contains("<artifactId>" + artifact.name + "</artifactId>"), pom);
      assertTrue(pom.contains("<version>" + Version.NUMBER + "</version>"), pom);
      assertTrue(pom.contains("<name>Apache-2.0</name>"), pom);
      // What a public repository asks of a POM, and nothing of the build.
      for (String element : List.of("<url>https://", "<scm>",
               "<connection>scm:git:", "<developers>", "<developer>", "<description>")) {
        assertTrue(pom.contains(element), element + " in " + pom);
      }
      assertFalse(pom.contains("<properties>"), "no build properties: " + pom);
      assertFalse(pom.contains("@"), "every placeholder filled in: " + pom);
      if (artifact == Artifact.LIBRARY) {
        assertFalse(pom.contains("<dependency>"), "the jar needs nothing but the JDK");
      } else {
        assertTrue(pom.contains("<dependency>\n      <groupId>io.github.libmelvarin</groupId>\n"
                       + "      <artifactId>melvarin</artifactId>\n      <version>" + Version.NUMBER
                       + "</version>\n    </dependency>"),
            "the tool depends on the library: " + pom);
      }
      assertArrayEquals(Files.readAllBytes(artifact.companion(".pom")),
          pom.getBytes(StandardCharsets.UTF_8), "the pom beside the jar is the one inside");
      assertNotNull(entry(jar, "META-INF/LICENSE"));
    }
  }

  @ParameterizedTest
  @EnumSource(Artifact.class)
  void nothingButMetaInfAndThePackageSitsAtTheRoot(Artifact artifact) throws IOException {
    try (JarFile jar = new JarFile(artifact.jar().toFile())) {
      Set<String> roots = Collections.list(jar.entries())
                              .stream()
                              .map(entry -> entry.getName().replaceAll("/.*", "/"))
                              .collect(Collectors.toCollection(TreeSet::new));
      assertEquals(new TreeSet<>(List.of("META-INF/", "melvarin/")), roots);
    }
  }

  @ParameterizedTest
  @EnumSource(Artifact.class)
  void theSourcesAndJavadocJarsCoverEveryClass(Artifact artifact) throws IOException {
    // Every class of the jar, its sub-packages' too.
    String classFile = artifact.packageFolder + "(/[a-z]+)*/[A-Za-z]+\\.class";
    List<String> classes;
    try (JarFile jar = new JarFile(artifact.jar().toFile())) {
      classes = Collections.list(jar.entries())
                    .stream()
                    .map(JarEntry::getName)
                    .filter(name -> name.matches(classFile))
                    .collect(Collectors.toList());
    }
    assertTrue(
        classes.contains(artifact.mainClass.replace('.', '/') + ".class"), classes::toString);
    try (JarFile sources = new JarFile(artifact.companion("-sources.jar").toFile());
         JarFile javadoc = new JarFile(artifact.companion("-javadoc.jar").toFile())) {
      for (String name : classes) {
        String stem = name.substring(0, name.length() - ".class".length());
        assertNotNull(sources.getJarEntry(stem + ".java"), stem + ".java in the sources jar");
      }
      assertNotNull(sources.getJarEntry("module-info.java"));
      assertNotNull(javadoc.getJarEntry("index.html"));
      // Javadoc of the module: its page (where the note on native access is) and its package's.
      String module = artifact == Artifact.LIBRARY ? "melvarin" : "melvarin.cli";
      assertNotNull(javadoc.getJarEntry(module + "/module-summary.html"), "the module's page");
      List<String> pages = artifact == Artifact.LIBRARY
          ? List.of("AIMP", "Reading", "Track", "Watcher", "NativeLibrary", "package-summary")
          : List.of("NowPlaying", "package-summary");
      for (String page : pages) {
        String name = module + "/" + artifact.packageFolder + "/" + page + ".html";
        assertNotNull(javadoc.getJarEntry(name), name);
      }
      if (artifact == Artifact.LIBRARY) {
        assertNotNull(sources.getJarEntry("melvarin/package-info.java"));
        assertNull(javadoc.getJarEntry("melvarin/melvarin/NowPlaying.html"), "no tool in it");
        String modulePage =
            new String(entry(javadoc, "melvarin/module-summary.html"), StandardCharsets.UTF_8);
        assertTrue(modulePage.contains("--enable-native-access=melvarin"), "the note on access");
        assertTrue(modulePage.contains("JDK 24"), "System.load is restricted from JDK 24 on");
      } else {
        assertNotNull(sources.getJarEntry("melvarin/cli/overlay-page/index.html"));
      }
    }
  }
}
