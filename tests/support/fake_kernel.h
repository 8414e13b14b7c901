// A stand-in for the kernel calls of the shared-block access, for tests that drive the library's
// logic without a player: it records every call and hands out a block in memory. Under Windows
// the views it hands out that cannot be read are real pages of this process, made unreadable, and
// the page check is the library's own.
#ifndef MELVARIN_TESTS_FAKE_KERNEL_H
#define MELVARIN_TESTS_FAKE_KERNEL_H

#include <string>
#include <vector>

#include "track_strings.h"

namespace melvarin::testing {

struct FakeKernel {
  enum class Block {
    Missing,
    Unmappable,
    // Mapped, but not every page of the view can be read:
    NoAccessPage,        // committed, PAGE_NOACCESS
    GuardPage,           // committed, readable, a guard page
    ReservedPage,        // reserved, not committed
    NoAccessSecondPage,  // the view spans two pages, and the second is PAGE_NOACCESS
    Present,
  };

  // What the next open finds.
  static inline Block block = Block::Missing;
  // The bytes that a successful map of a Present block shows.
  static inline unsigned char bytes[RemoteInfoBlockSize] = {};
  // The view handed out last.
  static inline const unsigned char* view = nullptr;
  // Every call, in order: "open", "map", "check", "unmap" and "close".
  static inline std::vector<std::string> calls;
  // Handles and views handed out and not yet released.
  static inline int openHandles = 0;
  static inline int mappedViews = 0;
  // Set when a call receives a handle or view that it did not hand out, or one already released.
  static inline bool misuse = false;

  static void reset(Block next) {
    block = next;
    calls.clear();
    openHandles = 0;
    mappedViews = 0;
    misuse = false;
    view = nullptr;
  }
};

}  // namespace melvarin::testing

#endif  // MELVARIN_TESTS_FAKE_KERNEL_H
