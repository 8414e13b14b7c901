// The few process and pipe calls that running the stand-in player needs, one implementation per
// platform.
#ifndef MELVARIN_TESTS_CHILD_PROCESS_H
#define MELVARIN_TESTS_CHILD_PROCESS_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace melvarin::testing::detail {

// A process handle (Windows) or pid (POSIX), and pipe ends as handles or descriptors.
struct Child {
  std::intptr_t process;
  std::intptr_t input;   // write end of the child's standard input, or -1
  std::intptr_t output;  // read end of the child's standard output and error
};

// Starts melvarin-player from programDirectory(); without `withInput` its input is empty. A
// `launcher` (POSIX only) runs the player: its words come first, the player's path after them.
Child spawnPlayer(const std::vector<std::string>& arguments, bool withInput,
                  const std::vector<std::string>& launcher = {});
// Reads up to and including the first newline (a carriage return before it dropped), or to the
// end.
std::string readLine(std::intptr_t pipe);
std::string readAll(std::intptr_t pipe);
void closePipe(std::intptr_t pipe);
// Waits for the child to end, releases it and returns its exit status.
int waitFor(std::intptr_t process);
// Waits at most `seconds` for the child to end, ends it forcibly if it has not, and releases it.
// Returns its exit status, or nothing when it had to be ended.
std::optional<int> waitOrEnd(std::intptr_t process, int seconds);
// Removes the block that an ended player left under the player's name (POSIX; on Windows the
// block went with the player's last handle).
void removeLeftBlock();

}  // namespace melvarin::testing::detail

#endif  // MELVARIN_TESTS_CHILD_PROCESS_H
