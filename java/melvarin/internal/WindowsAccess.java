package melvarin.internal;

import java.io.IOException;
import java.nio.file.Files;
import java.nio.file.LinkOption;
import java.nio.file.Path;
import java.nio.file.attribute.AclEntry;
import java.nio.file.attribute.AclEntryPermission;
import java.nio.file.attribute.AclEntryType;
import java.nio.file.attribute.AclFileAttributeView;
import java.nio.file.attribute.UserPrincipal;
import java.util.Collections;
import java.util.EnumSet;
import java.util.List;
import java.util.Set;
import java.util.function.Predicate;

/**
 * Whether others may change (or read) a folder or a file on Windows, from its owner and access
 * list: the rule that the loader applies to its cache folder and its copies, and the tool to the
 * overlay's token and its folder. Accounts are compared as principals, which the JDK makes equal
 * by their SIDs; their names are for the messages alone. Internal: see the package.
 *
 * @hidden
 */
public final class WindowsAccess {
  /** What lets a principal change a folder or a file, or what is in a folder. */
  public static final Set<AclEntryPermission> CHANGES = Collections.unmodifiableSet(
      EnumSet.of(AclEntryPermission.WRITE_DATA, AclEntryPermission.APPEND_DATA,
          AclEntryPermission.DELETE_CHILD, AclEntryPermission.DELETE, AclEntryPermission.WRITE_ACL,
          AclEntryPermission.WRITE_OWNER, AclEntryPermission.WRITE_ATTRIBUTES));

  /** What lets a principal read a file's content, or change it: for a file that holds a secret. */
  public static final Set<AclEntryPermission> READS_OR_CHANGES;

  static {
    Set<AclEntryPermission> rights = EnumSet.copyOf(CHANGES);
    rights.add(AclEntryPermission.READ_DATA);
    READS_OR_CHANGES = Collections.unmodifiableSet(rights);
  }

  private WindowsAccess() {}

  /**
   * The owner and access list of {@code path} itself, not of what a link there leads to.
   *
   * @param path a folder or a file
   * @return its view
   * @throws IOException when its file system keeps no access lists
   */
  public static AclFileAttributeView view(Path path) throws IOException {
    AclFileAttributeView view =
        Files.getFileAttributeView(path, AclFileAttributeView.class, LinkOption.NOFOLLOW_LINKS);
    if (view == null) {
      throw new IOException("no access list for " + path);
    }
    return view;
  }

  /**
   * Why a folder or file with this owner and access list may not be used, or null when it may:
   * its owner is this user or a principal of the system, and every entry that allows any of
   * {@code rights} names this user or a principal of the system. Deny entries take nothing away
   * from what this asks; inherit-only entries count too, since what is made in a folder gets
   * them.
   *
   * @param owner the folder's or file's owner
   * @param acl its access list
   * @param me this user
   * @param system whether a principal is SYSTEM, Administrators or TrustedInstaller, by its SID
   * @param rights the rights that no one else may have: {@link #CHANGES}, or {@link
   *     #READS_OR_CHANGES} (then the message says "read or changed")
   * @return "belongs to NAME", "may be changed by NAME" (or "may be read or changed by NAME"),
   *     or null
   */
  public static String refusal(UserPrincipal owner, List<AclEntry> acl, UserPrincipal me,
      Predicate<UserPrincipal> system, Set<AclEntryPermission> rights) {
    if (!owner.equals(me) && !system.test(owner)) {
      return "belongs to " + owner.getName();
    }
    for (AclEntry entry : acl) {
      if (entry.type() == AclEntryType.ALLOW && !entry.principal().equals(me)
          && !system.test(entry.principal())
          && !Collections.disjoint(entry.permissions(), rights)) {
        return "may be " + (rights.contains(AclEntryPermission.READ_DATA) ? "read or " : "")
            + "changed by " + entry.principal().getName();
      }
    }
    return null;
  }
}
