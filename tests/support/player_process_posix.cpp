#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <stdexcept>

#include "player_process.h"

extern char** environ;

namespace melvarin::testing {
namespace {

struct Spawned {
  pid_t pid;
  int input;   // write end of the child's stdin, or -1
  int output;  // read end of the child's stdout and stderr
};

Spawned spawnPlayer(const std::vector<std::string>& arguments, bool withInput) {
  const std::string program = programDirectory() + "/melvarin-player";
  std::vector<std::string> words{program};
  words.insert(words.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);

  int in[2] = {-1, -1};
  int out[2];
  if ((withInput && pipe2(in, O_CLOEXEC) != 0) || pipe2(out, O_CLOEXEC) != 0) {
    throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (withInput) {
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  } else {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, out[1], 2);
  pid_t pid = -1;
  const int failed = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (withInput) close(in[0]);
  close(out[1]);
  if (failed != 0) {
    if (withInput) close(in[1]);
    close(out[0]);
    throw std::runtime_error("cannot start " + program + ": " + std::strerror(failed));
  }
  return {pid, withInput ? in[1] : -1, out[0]};
}

// Reads up to and including the first newline, or to the end.
std::string readLine(int fd) {
  std::string line;
  char c;
  while (read(fd, &c, 1) == 1) {
    line += c;
    if (c == '\n') break;
  }
  return line;
}

std::string readAll(int fd) {
  std::string text;
  char buffer[4096];
  ssize_t n;
  while ((n = read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(n));
  return text;
}

int waitFor(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

std::string programDirectory() {
  char path[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) throw std::runtime_error("cannot find the running program");
  const std::string self(path, static_cast<size_t>(n));
  return self.substr(0, self.rfind('/'));
}

PlayerProcess::PlayerProcess(const std::vector<std::string>& arguments) {
  std::vector<std::string> words = arguments;
  words.emplace_back("--until-stdin-closes");
  const Spawned child = spawnPlayer(words, true);
  const std::string line = readLine(child.output);
  if (line != "ready\n") {
    close(child.input);
    const std::string rest = line + readAll(child.output);
    close(child.output);
    const int status = waitFor(child.pid);
    throw std::runtime_error("the player did not start (status " + std::to_string(status) +
                             "): " + rest);
  }
  close(child.output);
  process_ = child.pid;
  input_ = child.input;
}

int PlayerProcess::stop() {
  if (process_ >= 0) {
    close(static_cast<int>(input_));
    status_ = waitFor(static_cast<pid_t>(process_));
    process_ = -1;
    input_ = -1;
  }
  return status_;
}

PlayerProcess::~PlayerProcess() { stop(); }

PlayerRun runPlayer(const std::vector<std::string>& arguments) {
  const Spawned child = spawnPlayer(arguments, false);
  std::string output = readAll(child.output);
  close(child.output);
  return {waitFor(child.pid), std::move(output)};
}

}  // namespace melvarin::testing
