// A child started by a test: told a descriptor number, it says whether that descriptor, inherited
// from its parent, is the player's block ("block"), something else ("other") or not open
// ("closed").
#include <limits.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "held_block.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s DESCRIPTOR\n", argv[0]);
    return 2;
  }
  char target[PATH_MAX];
  const ssize_t n =
      readlink((std::string("/proc/self/fd/") + argv[1]).c_str(), target, sizeof target - 1);
  if (n < 0) {
    std::puts("closed");
    return 0;
  }
  target[n] = '\0';
  std::puts(std::strcmp(target, melvarin::testing::HeldBlockPath) == 0
                ? melvarin::testing::ProbeFoundTheBlock
                : "other");
  return 0;
}
