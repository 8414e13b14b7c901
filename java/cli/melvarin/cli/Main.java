package melvarin.cli;

import java.io.File;
import java.net.URISyntaxException;
import java.security.CodeSource;
import melvarin.cli.command.ExitStatus;
import melvarin.cli.command.Version;

/**
 * The main class of the tool's jar ({@code java -jar melvarin-cli.jar}): makes sure that the
 * library's jar was found beside it (the manifest's {@code Class-Path}), then runs {@link
 * NowPlaying}. Without the library it says in one line what is missing and where, and exits with
 * status 69, the status of a library that cannot be loaded. Nothing here may name a class of the
 * library: the VM would fail to start this class before it could say so.
 */
public final class Main {
  private Main() {}

  /**
   * Runs the tool.
   *
   * @param args the tool's options, as {@code --help} lists them
   */
  public static void main(String[] args) {
    try {
      Class.forName("melvarin.AIMP", false, Main.class.getClassLoader());
    } catch (ClassNotFoundException e) {
      System.err.println("melvarin: the library is missing: " + Version.JAR + " needs melvarin-"
          + Version.NUMBER + ".jar beside it, in " + folder() + ", as the release folder has them");
      System.exit(ExitStatus.NO_LIBRARY.code);
    }
    NowPlaying.main(args);
  }

  /** The folder of this jar, as well as it can be told. */
  private static String folder() {
    CodeSource source = Main.class.getProtectionDomain().getCodeSource();
    if (source == null || source.getLocation() == null) {
      return "the tool's folder";
    }
    try {
      File parent = new File(source.getLocation().toURI()).getAbsoluteFile().getParentFile();
      return parent == null ? "the tool's folder" : parent.toString();
    } catch (URISyntaxException | IllegalArgumentException e) {
      return source.getLocation().toString();
    }
  }
}
