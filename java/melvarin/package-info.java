/**
 * The track that the AIMP media player is playing, for Java 8 and later.
 *
 * <p>{@link melvarin.AIMP#read()} looks at the player once and gives a {@link melvarin.Reading}:
 * the player is not running, its block cannot be read, or it plays a {@link melvarin.Track}.
 * {@link melvarin.AIMP#watch(Watcher.Listener, long)} follows it on a thread of its own and tells a
 * {@link melvarin.Watcher.Listener} about each change. {@link melvarin.AIMP#currentTrack()} is the
 * raw native call beneath both.
 *
 * <pre>{@code
 * Reading reading = AIMP.read();
 * reading.track().ifPresent(track -> System.out.println(track.artist() + " - " + track.title()));
 * }</pre>
 *
 * <p>The native library comes inside the jar (Windows and Linux on x86-64) and is loaded on first
 * use by {@link melvarin.NativeLibrary}, which says where it looks. On JDK 24 and later, run with
 * {@code --enable-native-access=ALL-UNNAMED} on the class path, or {@code
 * --enable-native-access=melvarin} on the module path, so that the VM does not warn that the
 * library called {@code System.load}; {@code java -jar} needs nothing, its manifest says it.
 *
 * <p>{@link melvarin.AIMP#main} prints the track on three lines ({@code java -jar melvarin.jar}); the
 * command-line tool with its options and the overlay server is the artifact {@code melvarin-cli}.
 */
package melvarin;
