package melvarin;

/** A track that the player publishes: its artist, title and album. Immutable. */
public final class Track {
  private final String artist;
  private final String title;
  private final String album;

  private Track(String artist, String title, String album) {
    this.artist = artist;
    this.title = title;
    this.album = album;
  }

  /**
   * Makes a track from its three strings.
   *
   * @param artist the artist, empty when there is none
   * @param title the title, empty when there is none
   * @param album the album, empty when there is none
   * @return the track
   * @throws NullPointerException if any of them is null
   */
  public static Track of(String artist, String title, String album) {
    if (artist == null || title == null || album == null) {
      throw new NullPointerException("a track's artist, title and album are never null");
    }
    return new Track(artist, title, album);
  }

  /**
   * The artist.
   *
   * @return the artist; empty when the player publishes none
   */
  public String artist() {
    return artist;
  }

  /**
   * The title.
   *
   * @return the title; empty when the player publishes none
   */
  public String title() {
    return title;
  }

  /**
   * The album.
   *
   * @return the album; empty when the player publishes none
   */
  public String album() {
    return album;
  }

  @Override
  public boolean equals(Object other) {
    if (this == other) {
      return true;
    }
    if (!(other instanceof Track)) {
      return false;
    }
    Track track = (Track) other;
    return artist.equals(track.artist) && title.equals(track.title) && album.equals(track.album);
  }

  @Override
  public int hashCode() {
    return (artist.hashCode() * 31 + title.hashCode()) * 31 + album.hashCode();
  }

  @Override
  public String toString() {
    return "Track[artist=" + artist + ", title=" + title + ", album=" + album + "]";
  }
}
