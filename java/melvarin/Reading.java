package melvarin;

import java.util.Optional;

/**
 * One look at the player: not running, running with a block that cannot be read, or playing a
 * track. Immutable; two readings are equal when their outcomes and tracks are.
 */
public final class Reading {
  /** The three outcomes of a look at the player. */
  public enum Outcome {
    /** No player publishes its block. */
    NOT_RUNNING,
    /** The block exists but cannot be read. */
    UNREADABLE,
    /** The player publishes a track. */
    PLAYING
  }

  /** The player is not running. */
  public static final Reading NOT_RUNNING = new Reading(Outcome.NOT_RUNNING, null);

  /** The player's block exists but cannot be read. */
  public static final Reading UNREADABLE = new Reading(Outcome.UNREADABLE, null);

  private final Outcome outcome;
  private final Track track;

  private Reading(Outcome outcome, Track track) {
    this.outcome = outcome;
    this.track = track;
  }

  /**
   * The player is playing {@code track}.
   *
   * @param track the track it plays
   * @return a reading of the outcome {@link Outcome#PLAYING}
   * @throws NullPointerException if {@code track} is null
   */
  public static Reading playing(Track track) {
    if (track == null) {
      throw new NullPointerException("track");
    }
    return new Reading(Outcome.PLAYING, track);
  }

  /**
   * The reading that a result of {@link AIMP#currentTrack()} stands for: null is {@link
   * #NOT_RUNNING}, an array holding a null is {@link #UNREADABLE}, anything else a track.
   *
   * @throws IllegalArgumentException if {@code raw} is not null and not of length 3
   */
  static Reading of(String[] raw) {
    if (raw == null) {
      return NOT_RUNNING;
    }
    if (raw.length != 3) {
      throw new IllegalArgumentException("expected {artist, title, album}, got " + raw.length);
    }
    if (raw[0] == null || raw[1] == null || raw[2] == null) {
      return UNREADABLE;
    }
    return playing(Track.of(raw[0], raw[1], raw[2]));
  }

  /**
   * Which of the three outcomes this is.
   *
   * @return the outcome
   */
  public Outcome outcome() {
    return outcome;
  }

  /**
   * The track, when the outcome is {@link Outcome#PLAYING}.
   *
   * @return the track, or empty when the player plays none
   */
  public Optional<Track> track() {
    return Optional.ofNullable(track);
  }

  /**
   * Whether the player is playing a track.
   *
   * @return true when the outcome is {@link Outcome#PLAYING}
   */
  public boolean isPlaying() {
    return outcome == Outcome.PLAYING;
  }

  @Override
  public boolean equals(Object other) {
    if (this == other) {
      return true;
    }
    if (!(other instanceof Reading)) {
      return false;
    }
    Reading reading = (Reading) other;
    return outcome == reading.outcome
        && (track == null ? reading.track == null : track.equals(reading.track));
  }

  @Override
  public int hashCode() {
    return outcome.hashCode() * 31 + (track == null ? 0 : track.hashCode());
  }

  @Override
  public String toString() {
    return track == null ? outcome.toString() : outcome + " " + track;
  }
}
