import java.io.ByteArrayOutputStream;
import java.io.IOException;
import java.io.InputStream;
import java.io.OutputStream;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.nio.file.StandardCopyOption;
import java.time.LocalDateTime;
import java.time.ZoneOffset;
import java.util.Enumeration;
import java.util.Map;
import java.util.TreeMap;
import java.util.stream.Stream;
import java.util.zip.ZipEntry;
import java.util.zip.ZipFile;
import java.util.zip.ZipOutputStream;

/**
 * Writes a jar whose bytes depend only on its content: every entry carries the same time (the
 * seconds since the epoch given, as SOURCE_DATE_EPOCH does), no extra fields, no comment, and the
 * entries follow in one order (the manifest first, as JarInputStream needs, then by name, each
 * folder before what it holds). Build-time tool; not part of the library.
 *
 * <p>Usage: {@code ReproducibleJar OUTPUT EPOCH_SECONDS ITEM...}, where an ITEM is {@code
 * manifest=FILE} (the manifest), {@code jar=FILE} (every entry of that jar but its manifest),
 * {@code tree=FOLDER} (every file under FOLDER, named by its relative path), {@code
 * tree=FOLDER:PREFIX} (the same, each name after PREFIX/) or {@code file=NAME:FILE} (one entry).
 * Two items giving one name fail, unless both give the same bytes.
 */
public final class ReproducibleJar {
  private static final String MANIFEST = "META-INF/MANIFEST.MF";

  private ReproducibleJar() {}

  public static void main(String[] args) throws IOException {
    if (args.length < 3) {
      System.err.println("usage: ReproducibleJar OUTPUT EPOCH_SECONDS ITEM...");
      System.exit(2);
    }
    Path output = Paths.get(args[0]);
    LocalDateTime time = LocalDateTime.ofEpochSecond(Long.parseLong(args[1]), 0, ZoneOffset.UTC);
    Map<String, byte[]> entries = new TreeMap<>();
    for (int i = 2; i < args.length; i++) {
      String item = args[i];
      int equals = item.indexOf('=');
      if (equals < 0) {
        throw new IllegalArgumentException("not KIND=VALUE: " + item);
      }
      String kind = item.substring(0, equals);
      String value = item.substring(equals + 1);
      switch (kind) {
        case "manifest":
          put(entries, MANIFEST, Files.readAllBytes(Paths.get(value)));
          break;
        case "jar":
          addJar(entries, Paths.get(value));
          break;
        case "tree":
          addTree(entries, value);
          break;
        case "file": {
          int colon = value.indexOf(':');
          put(entries, value.substring(0, colon),
              Files.readAllBytes(Paths.get(value.substring(colon + 1))));
          break;
        }
        default:
          throw new IllegalArgumentException("unknown item: " + item);
      }
    }
    // Every folder of every entry gets an entry of its own, as the jar tool makes them.
    Map<String, byte[]> folders = new TreeMap<>();
    for (String name : entries.keySet()) {
      for (int slash = name.indexOf('/'); slash >= 0; slash = name.indexOf('/', slash + 1)) {
        folders.put(name.substring(0, slash + 1), null);
      }
    }
    Path partial = output.resolveSibling(output.getFileName() + ".partial");
    try (OutputStream file = Files.newOutputStream(partial);
         ZipOutputStream zip = new ZipOutputStream(file)) {
      if (entries.containsKey(MANIFEST)) {
        folders.remove("META-INF/");
        write(zip, "META-INF/", null, time);
        write(zip, MANIFEST, entries.remove(MANIFEST), time);
      }
      Map<String, byte[]> all = new TreeMap<>(folders);
      all.putAll(entries);
      for (Map.Entry<String, byte[]> entry : all.entrySet()) {
        write(zip, entry.getKey(), entry.getValue(), time);
      }
    }
    Files.move(partial, output, StandardCopyOption.REPLACE_EXISTING);
  }

  private static void put(Map<String, byte[]> entries, String name, byte[] content) {
    if (name.isEmpty() || name.startsWith("/") || name.contains("\\") || name.contains("//")) {
      throw new IllegalArgumentException("not an entry name: " + name);
    }
    byte[] before = entries.put(name, content);
    if (before != null && !java.util.Arrays.equals(before, content)) {
      throw new IllegalArgumentException("two different entries named " + name);
    }
  }

  private static void addJar(Map<String, byte[]> entries, Path jar) throws IOException {
    try (ZipFile zip = new ZipFile(jar.toFile())) {
      for (Enumeration<? extends ZipEntry> all = zip.entries(); all.hasMoreElements();) {
        ZipEntry entry = all.nextElement();
        if (entry.isDirectory() || entry.getName().equalsIgnoreCase(MANIFEST)) {
          continue;
        }
        try (InputStream in = zip.getInputStream(entry)) {
          put(entries, entry.getName(), readAll(in));
        }
      }
    }
  }

  private static void addTree(Map<String, byte[]> entries, String value) throws IOException {
    int colon = value.lastIndexOf(':');
    // A colon after a drive letter (C:\...) is part of the folder, not a prefix.
    boolean hasPrefix = colon > 1;
    Path root = Paths.get(hasPrefix ? value.substring(0, colon) : value);
    String prefix = hasPrefix ? value.substring(colon + 1) + "/" : "";
    try (Stream<Path> files = Files.walk(root)) {
      for (Path file : (Iterable<Path>) files.filter(Files::isRegularFile)::iterator) {
        String name =
            root.relativize(file).toString().replace(file.getFileSystem().getSeparator(), "/");
        put(entries, prefix + name, Files.readAllBytes(file));
      }
    }
  }

  private static byte[] readAll(InputStream in) throws IOException {
    ByteArrayOutputStream out = new ByteArrayOutputStream();
    byte[] buffer = new byte[64 * 1024];
    for (int n; (n = in.read(buffer)) > 0;) out.write(buffer, 0, n);
    return out.toByteArray();
  }

  private static void write(ZipOutputStream zip, String name, byte[] content, LocalDateTime time)
      throws IOException {
    ZipEntry entry = new ZipEntry(name);
    entry.setTimeLocal(time);
    zip.putNextEntry(entry);
    if (content != null) {
      zip.write(content);
    }
    zip.closeEntry();
  }
}
