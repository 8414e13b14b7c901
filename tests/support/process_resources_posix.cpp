#include <dirent.h>

#include <fstream>
#include <stdexcept>
#include <string>

#include "process_resources.h"

namespace melvarin::testing {

std::size_t openResourceCount() {
  std::size_t count = 0;
  DIR* fds = opendir("/proc/self/fd");
  if (fds == nullptr) throw std::runtime_error("cannot read /proc/self/fd");
  while (readdir(fds) != nullptr) ++count;
  closedir(fds);
  // Only mappings of the block: a sanitizer's allocator maps memory of its own. (The library
  // copies the block rather than map it, so any such mapping would be a fault.)
  std::ifstream maps("/proc/self/maps");
  if (!maps) throw std::runtime_error("cannot read /proc/self/maps");
  for (std::string line; std::getline(maps, line);) {
    if (line.find("/AIMP2_RemoteInfo") != std::string::npos) ++count;
  }
  return count;
}

}  // namespace melvarin::testing
