#include "player_process.h"

#include <stdexcept>

#include "child_process.h"

namespace melvarin::testing {

PlayerProcess::PlayerProcess(const std::vector<std::string>& arguments,
                             const std::vector<std::string>& launcher) {
  std::vector<std::string> words = arguments;
  words.emplace_back("--until-stdin-closes");
  const detail::Child child = detail::spawnPlayer(words, true, launcher);
  const std::string line = detail::readLine(child.output);
  if (line != "ready\n") {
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

int PlayerProcess::stop() {
  if (process_ != -1) {
    detail::closePipe(input_);
    status_ = detail::waitFor(process_);
    process_ = -1;
    input_ = -1;
  }
  return status_;
}

PlayerProcess::~PlayerProcess() { stop(); }

PlayerRun runPlayer(const std::vector<std::string>& arguments) {
  const detail::Child child = detail::spawnPlayer(arguments, false);
  std::string output = detail::readAll(child.output);
  detail::closePipe(child.output);
  return {detail::waitFor(child.process), std::move(output)};
}

}  // namespace melvarin::testing
