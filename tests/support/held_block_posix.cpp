#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>

#include "child_process.h"
#include "held_block.h"
#include "player_process.h"

namespace melvarin::testing {
namespace {

std::string linkOf(const std::string& path) {
  char target[PATH_MAX];
  const ssize_t n = readlink(path.c_str(), target, sizeof target);
  return n < 0 ? std::string() : std::string(target, static_cast<std::size_t>(n));
}

}  // namespace

std::vector<std::intptr_t> heldBlockHandles(const std::string&) {
  std::vector<std::intptr_t> found;
  DIR* fds = opendir("/proc/self/fd");
  if (fds == nullptr) throw std::runtime_error("cannot read /proc/self/fd");
  while (const dirent* entry = readdir(fds)) {
    if (entry->d_name[0] == '.') continue;
    if (linkOf(std::string("/proc/self/fd/") + entry->d_name) == HeldBlockPath) {
      found.push_back(std::atoi(entry->d_name));
    }
  }
  closedir(fds);
  return found;
}

namespace {

// The descriptor's flags as the kernel reports them, close-on-exec included.
long flagsOf(std::intptr_t fd) {
  std::ifstream info("/proc/self/fdinfo/" + std::to_string(fd));
  for (std::string line; std::getline(info, line);) {
    if (line.rfind("flags:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 8);
  }
  throw std::runtime_error("no flags in /proc/self/fdinfo/" + std::to_string(fd));
}

// Forks and execs the probe, told `fd`, and returns what it printed.
std::string probeInChild(std::intptr_t fd) {
  std::string program = programDirectory() + "/melvarin-handle-probe";
  std::string value = std::to_string(fd);
  char* const argv[] = {program.data(), value.data(), nullptr};
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    dup2(out[1], 1);
    execv(argv[0], argv);
    _exit(127);
  }
  close(out[1]);
  std::string said = detail::readAll(out[0]);
  close(out[0]);
  if (detail::waitFor(pid) != 0) throw std::runtime_error("the probe failed: " + said);
  while (!said.empty() && said.back() == '\n') said.pop_back();
  return said;
}

}  // namespace

HandleFacts factsOf(std::intptr_t handle, const std::string&) {
  const long flags = flagsOf(handle);
  HandleFacts facts;
  facts.readOnly = (flags & O_ACCMODE) == O_RDONLY;
  facts.inheritable = (flags & O_CLOEXEC) == 0;
  facts.nonBlocking = (flags & O_NONBLOCK) != 0;
  facts.reachesAChild = probeInChild(handle) == ProbeFoundTheBlock;
  return facts;
}

std::intptr_t inheritableCopy(std::intptr_t handle) {
  const int copy = dup(static_cast<int>(handle));  // a copy has no close-on-exec flag
  if (copy < 0) throw std::runtime_error(std::string("dup: ") + std::strerror(errno));
  return copy;
}

void closeCopy(std::intptr_t handle) { close(static_cast<int>(handle)); }

}  // namespace melvarin::testing
