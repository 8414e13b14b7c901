// A child started by a test: told a handle value and a marker, it says whether that handle,
// inherited from its parent, is the player's block ("block": a view of it maps and shows the
// marker), something else ("other") or not open ("closed").
#include <windows.h>

#include <cstdio>
#include <cstdlib>

#include "held_block.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s HANDLE MARKER\n", argv[0]);
    return 2;
  }
  const std::intptr_t value = std::strtoll(argv[1], nullptr, 10);
  DWORD flags = 0;
  if (!GetHandleInformation(reinterpret_cast<HANDLE>(value), &flags)) {
    std::puts("closed");
    return 0;
  }
  std::puts(melvarin::testing::detail::viewShowsMarker(value, argv[2])
                ? melvarin::testing::ProbeFoundTheBlock
                : "other");
  return 0;
}
