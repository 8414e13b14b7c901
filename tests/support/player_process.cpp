/*
 * Starts a player, waits for its one-line handshake, and later ends it by closing its standard
 * input. The constructor hands the process and input pipe from the spawned child to the object;
 * stop() consumes both and keeps the exit status, which the destructor relies on when it calls
 * stop() again.
 */
#include "player_process.h"

#include <cstdio>
#include <optional>
#include <stdexcept>
#include <string>

#include "child_process.h"

namespace melvarin::testing {

PlayerProcess::PlayerProcess(const std::vector<std::string>& arguments,
                             const std::vector<std::string>& launcher) {
  std::vector<std::string> words = arguments;
  words.emplace_back("--until-stdin-closes");
  const detail::Child child = detail::spawnPlayer(words, true, launcher);
  const std::string line = detail::readLine(child.output);
  if (line != "ready\n") {
    // The input goes first: a player still waiting for it to close would otherwise keep its output
    // open, and readAll would not reach the end.
    detail::closePipe(child.input);
    const std::string rest = line + detail::readAll(child.output);
    detail::closePipe(child.output);
    const int status = detail::waitFor(child.process);
    throw std::runtime_error("the player did not start (status " + std::to_string(status) +
                             "): " + rest);
  }
  detail::closePipe(child.output);
  process_ = child.process;
  input_ = child.input;
}

namespace {

// How long a player may take to end once its input closes: it ends within milliseconds, also
// under Wine; a player that does not is ended, so that the test fails, named, rather than hangs.
constexpr int StopSeconds = 5;

}  // namespace

int PlayerProcess::stop() {
  if (process_ != -1) {
    detail::closePipe(input_);
    const std::optional<int> status = detail::waitOrEnd(process_, StopSeconds);
    // Cleared before the throw below, so that a later stop(), the destructor's included, returns
    // status_ instead of waiting twice.
    process_ = -1;
    input_ = -1;
    if (!status) {
      detail::removeLeftBlock();
      throw std::runtime_error("the player did not end within " + std::to_string(StopSeconds) +
                               " s of its input closing, and was ended");
    }
    status_ = *status;
  }
  return status_;
}

PlayerProcess::~PlayerProcess() {
  try {
    stop();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "melvarin::testing::PlayerProcess: %s\n", e.what());
  }
}

PlayerRun runPlayer(const std::vector<std::string>& arguments) {
  const detail::Child child = detail::spawnPlayer(arguments, false);
  // Read to the end before waiting: a player with more output than the pipe holds would block in
  // its write and never exit.
  std::string output = detail::readAll(child.output);
  detail::closePipe(child.output);
  return {detail::waitFor(child.process), std::move(output)};
}

}  // namespace melvarin::testing
