// The descriptor (POSIX) or handle (Windows) through which this process holds the player's block,
// found and examined from outside the library, and a child process that reports whether it was
// handed that descriptor or handle.
#ifndef MELVARIN_TESTS_HELD_BLOCK_H
#define MELVARIN_TESTS_HELD_BLOCK_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace melvarin::testing {

// Every descriptor of this process that names the block (/proc/self/fd), or every handle value
// whose view shows `marker` (ASCII, as UTF-16 units somewhere in the block's first 2048 bytes).
std::vector<std::intptr_t> heldBlockHandles(const std::string& marker);

// What the kernel says of one of them; a property that the platform does not have is empty.
struct HandleFacts {
  std::optional<bool> readOnly;     // POSIX: O_RDONLY in /proc/self/fdinfo; no writable view maps
  std::optional<bool> inheritable;  // POSIX: close-on-exec clear; HANDLE_FLAG_INHERIT set
  std::optional<bool> nonBlocking;  // POSIX: O_NONBLOCK; Windows has no such flag
  // A child started now (fork and exec; CreateProcessW with handle inheritance on), told the
  // value, finds the block under it.
  std::optional<bool> reachesAChild;
};
HandleFacts factsOf(std::intptr_t handle, const std::string& marker);

// A copy of `handle` that children inherit (dup; DuplicateHandle with inheritance), to show that
// the facts above see an inherited one. Close it with closeCopy.
std::intptr_t inheritableCopy(std::intptr_t handle);
void closeCopy(std::intptr_t handle);

namespace detail {
// Whether a read-only view of the section `handle` maps and shows `marker` (Windows).
bool viewShowsMarker(std::intptr_t handle, const std::string& marker);
}  // namespace detail

// What the probe child prints when it finds the block under the value it was told.
inline constexpr char ProbeFoundTheBlock[] = "block";
// The block, as a descriptor of it names it in /proc (the POSIX stand-in's object).
inline constexpr char HeldBlockPath[] = "/dev/shm/AIMP2_RemoteInfo";

}  // namespace melvarin::testing

#endif  // MELVARIN_TESTS_HELD_BLOCK_H
