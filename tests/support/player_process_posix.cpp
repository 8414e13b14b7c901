/*
 * Implements the child-process helpers with posix_spawn, pipes and waitpid. spawnPlayer returns
 * the pid with the parent's pipe ends, which the caller must close with closePipe, and the pid
 * must be reaped through waitFor or waitOrEnd.
 */
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <stdexcept>

#include "child_process.h"
#include "player_process.h"

extern char** environ;

namespace melvarin::testing {

detail::Child detail::spawnPlayer(const std::vector<std::string>& arguments, bool withInput,
                                  const std::vector<std::string>& launcher) {
  const std::string player = programDirectory() + "/melvarin-player";
  const std::string program = launcher.empty() ? player : launcher.front();
  std::vector<std::string> words = launcher;
  words.push_back(player);
  words.insert(words.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  // The pointers refer into words, which must not change again before the spawn.
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);

  int in[2] = {-1, -1};
  int out[2];
  // Close-on-exec keeps the parent's ends out of the player. If it inherited the write end of its
  // own input, that input would never reach its end.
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
  // The duplicates on 1 and 2 lose the close-on-exec flag, so they outlive the exec; errors and
  // output share one pipe.
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, out[1], 2);
  pid_t pid = -1;
  // A launcher is looked up in PATH, the player by its full path. Both calls return the error
  // number rather than set errno.
  const int failed =
      launcher.empty()
          ? posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ)
          : posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (withInput) close(in[0]);
  // While the parent kept this write end, readAll would never see the end of the output.
  close(out[1]);
  if (failed != 0) {
    if (withInput) close(in[1]);
    close(out[0]);
    throw std::runtime_error("cannot start " + program + ": " + std::strerror(failed));
  }
  return {pid, withInput ? in[1] : -1, out[0]};
}

std::string detail::readLine(std::intptr_t pipe) {
  const int fd = static_cast<int>(pipe);
  std::string line;
  char c;
  while (read(fd, &c, 1) == 1) {
    line += c;
    if (c == '\n') break;
  }
  return line;
}

std::string detail::readAll(std::intptr_t pipe) {
  const int fd = static_cast<int>(pipe);
  std::string text;
  char buffer[4096];
  ssize_t n;
  while ((n = read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(n));
  return text;
}

void detail::closePipe(std::intptr_t pipe) { close(static_cast<int>(pipe)); }

int detail::waitFor(std::intptr_t process) {
  int status = 0;
  while (waitpid(static_cast<pid_t>(process), &status, 0) < 0 && errno == EINTR) {
  }
  // A death by signal maps above 128, as in a shell: SIGKILL (9) gives 137.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::optional<int> detail::waitOrEnd(std::intptr_t process, int seconds) {
  const auto pid = static_cast<pid_t>(process);
  // Polls every 10 ms, so 5 seconds make 500 rounds.
  for (int waited = 0; waited < seconds * 100; ++waited) {
    int status = 0;
    const pid_t ended = waitpid(pid, &status, WNOHANG);
    if (ended == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (ended < 0 && errno != EINTR) return -1;  // not a child of ours: no status to give
    usleep(10000);
  }
  kill(pid, SIGKILL);
  // Reaps the killed process, which would otherwise stay a zombie.
  waitFor(process);
  return std::nullopt;
}

void detail::removeLeftBlock() { unlink("/dev/shm/AIMP2_RemoteInfo"); }

std::string programDirectory() {
  char path[PATH_MAX];
  // readlink adds no terminating null, so the length it returns bounds the string.
  const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) throw std::runtime_error("cannot find the running program");
  const std::string self(path, static_cast<size_t>(n));
  return self.substr(0, self.rfind('/'));
}

}  // namespace melvarin::testing
