// What this process holds of the kernel, read from its own accounting, for soaks that prove
// that no call leaves anything open.
#ifndef MELVARIN_TESTS_STRESS_PROCESS_ACCOUNTING_H
#define MELVARIN_TESTS_STRESS_PROCESS_ACCOUNTING_H

#include <cstddef>

namespace melvarin::stress {

struct Accounting {
  // Open descriptors (/proc/self/fd) on POSIX; open handles on Windows, where Wine reports
  // none (then 0, and the check falls to the player's block outliving the player).
  std::size_t descriptors;
  // Memory mappings (/proc/self/maps lines) on POSIX; mapped views on Windows.
  std::size_t mappings;
};

Accounting accountingNow();

// Whether descriptors counts anything on this system.
bool descriptorsAreCounted();

// Whether a view of the block is a memory mapping (Windows), rather than a copy in its owner
// (the POSIX stand-in, where a held view shows as its open descriptor).
bool viewsAreMappings();

// Whether a handle or view that this process holds keeps the player's block under its name
// after the player has ended (Windows), rather than the name going with the player (POSIX).
bool heldViewKeepsTheName();

}  // namespace melvarin::stress

#endif  // MELVARIN_TESTS_STRESS_PROCESS_ACCOUNTING_H
