package melvarin;

/**
 * The track that the AIMP media player is playing, read from the block that the running player
 * publishes.
 */
public final class AIMP {
  static {
    System.loadLibrary("LibMelvarin");
  }

  private AIMP() {}

  /**
   * Reads the player's block once.
   *
   * @return {@code null} when the player is not running; an array of three nulls when its block
   *     exists but cannot be read; otherwise {@code {artist, title, album}}, each of at most 255
   *     UTF-16 units
   */
  public static native String[] currentTrack();

  /**
   * Prints the artist, title and album of the playing track. Exits with status 1 when the player
   * is not running and 2 when its block cannot be read.
   */
  public static void main(String[] args) {
    String[] track = currentTrack();
    if (track == null) {
      System.err.println("player not running");
      System.exit(1);
    }
    if (track[0] == null) {
      System.err.println("the player's block cannot be read");
      System.exit(2);
    }
    System.out.println("Artist: " + track[0]);
    System.out.println("Title:  " + track[1]);
    System.out.println("Album:  " + track[2]);
  }
}
