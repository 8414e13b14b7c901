/**
 * The "now playing" command-line tool of LibMelvarin: {@code java -jar melvarin-cli.jar} prints
 * the track that the AIMP media player is playing, once or on each change, keeps a file holding
 * it, prints it as JSON, or serves an overlay page for streaming software ({@code --help} lists
 * the options). The tool has no API: its main class is {@code melvarin.cli.NowPlaying}, which
 * {@code java -p melvarin.jar:melvarin-cli.jar -m melvarin.cli/melvarin.cli.NowPlaying} runs from
 * the module path.
 *
 * <p>Its overlay server ({@code --serve}) runs on the JDK's non-blocking sockets, so the tool, like
 * the library (the module {@code melvarin}), needs nothing but {@code java.base}.
 */
module melvarin.cli {
  requires melvarin;
}
