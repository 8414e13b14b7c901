package melvarin;

/**
 * One attempt of the loader that did not load the library, and why: thrown by the loader's
 * attempts and by the rules of each system ({@link UnixRules}, {@link WindowsRules}), and kept by
 * {@link LibraryLoader} for its final error.
 */
class AttemptFailed extends Exception {
  private static final long serialVersionUID = 1L;

  AttemptFailed(String reason) {
    super(reason);
  }

  AttemptFailed(String reason, Throwable cause) {
    super(reason, cause);
  }
}
