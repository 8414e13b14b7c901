// A library of another user's, for the tests: loading it into a VM runs its constructor, which
// creates the file named by MELVARIN_INTRUDER_MARKER. The tests check that no loader of ours
// ever does.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>

namespace {

__attribute__((constructor)) void intrude() {
  const char* marker = std::getenv("MELVARIN_INTRUDER_MARKER");
  if (marker != nullptr) {
    int fd = open(marker, O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (fd >= 0) {
      (void)!write(fd, "intruder ran\n", 13);
      close(fd);
    }
  }
}

}  // namespace
