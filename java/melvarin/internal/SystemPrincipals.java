package melvarin.internal;

import java.io.IOException;
import java.nio.file.attribute.GroupPrincipal;
import java.nio.file.attribute.UserPrincipal;
import java.nio.file.attribute.UserPrincipalLookupService;
import java.util.ArrayList;
import java.util.List;
import java.util.function.Predicate;

/**
 * SYSTEM, Administrators and TrustedInstaller by their SIDs. The JDK gives no SID of a
 * principal; its principals on Windows are equal when their SIDs are, and their hash is their
 * SID's text hashed (seen in JDK 17, 21 and 25). A principal stands for one of these SIDs when
 * it equals the principal that the system finds for the SID's text as a name (where it finds
 * one whose hash is that text's: Windows does not document that it resolves a SID's text, and
 * Wine does not), or else when it is a group whose hash is that of the SID's text. Users are
 * never taken for them, and another group only by a collision of its SID's hash with one of
 * three fixed values: SIDs are given by the system, and no one chooses theirs. Shared by the
 * loader and the tool (the overlay's token on Windows). Internal: see the package.
 *
 * @hidden
 */
public final class SystemPrincipals implements Predicate<UserPrincipal> {
  /** LocalSystem. */
  public static final String SYSTEM = "S-1-5-18";
  /** The local Administrators group. */
  public static final String ADMINISTRATORS = "S-1-5-32-544";
  /** The TrustedInstaller service, which owns the system's own files. */
  public static final String TRUSTED_INSTALLER =
      "S-1-5-80-956008885-3425323237-2390433386-1210567218-1917893826";

  private final List<UserPrincipal> found = new ArrayList<>();
  private final List<String> unresolved = new ArrayList<>();

  /**
   * Looks up the three SIDs' text once.
   *
   * @param lookup the file system's lookup service
   */
  public SystemPrincipals(UserPrincipalLookupService lookup) {
    for (String sid : new String[] {SYSTEM, ADMINISTRATORS, TRUSTED_INSTALLER}) {
      UserPrincipal principal = null;
      try {
        principal = lookup.lookupPrincipalByName(sid);
      } catch (IOException | RuntimeException e) {
        // Not resolved by this system: recognised by its hash below.
      }
      if (principal != null && principal.hashCode() == sid.hashCode()) {
        found.add(principal);
      } else {
        unresolved.add(sid);
      }
    }
  }

  /**
   * Whether {@code principal} is SYSTEM, Administrators or TrustedInstaller.
   *
   * @param principal an owner or an access list entry's principal
   * @return true for one of the three
   */
  @Override
  public boolean test(UserPrincipal principal) {
    if (found.contains(principal)) {
      return true;
    }
    if (!(principal instanceof GroupPrincipal)) {
      return false;
    }
    for (String sid : unresolved) {
      if (principal.hashCode() == sid.hashCode()) {
        return true;
      }
    }
    return false;
  }
}
