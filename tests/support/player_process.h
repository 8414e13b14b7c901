// Runs the stand-in player as a separate process, for tests and benchmarks.
#ifndef MELVARIN_TESTS_PLAYER_PROCESS_H
#define MELVARIN_TESTS_PLAYER_PROCESS_H

#include <cstdint>
#include <string>
#include <vector>

namespace melvarin::testing {

// The folder that holds the running program; the stand-in player is built beside it.
std::string programDirectory();

class PlayerProcess {
 public:
  // Starts melvarin-player from programDirectory() with `arguments` and waits until it says
  // that its block is published. Throws std::runtime_error when it cannot start or does not
  // get that far (its exit status and output are in the message). A `launcher` (POSIX only)
  // runs the player, as `setpriv --reuid=...` runs it as another user: its words come first.
  explicit PlayerProcess(const std::vector<std::string>& arguments,
                         const std::vector<std::string>& launcher = {});
  PlayerProcess(const PlayerProcess&) = delete;
  PlayerProcess& operator=(const PlayerProcess&) = delete;
  ~PlayerProcess();  // stops the player if it still runs

  // Asks the player to end (by closing its standard input), waits for it and returns its exit
  // status. Once it has returned, the player has removed its block. A player that has not ended
  // 5 s later is ended, its block removed, and std::runtime_error thrown.
  int stop();

 private:
  std::intptr_t process_ = -1;  // a process handle (Windows) or a pid (POSIX)
  std::intptr_t input_ = -1;    // the write end of the player's standard input
  int status_ = -1;
};

// Runs the player with `arguments` to its end and returns its exit status and its output.
struct PlayerRun {
  int status;
  std::string output;
};
PlayerRun runPlayer(const std::vector<std::string>& arguments);

}  // namespace melvarin::testing

#endif  // MELVARIN_TESTS_PLAYER_PROCESS_H
