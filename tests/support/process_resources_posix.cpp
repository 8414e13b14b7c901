#include <dirent.h>

#include <fstream>
#include <sstream>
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
  // Only mappings that can be a view of the block: the object itself, or the private read-only
  // copy of it that the library maps. (A sanitizer's allocator maps memory of its own, all of it
  // writable.)
  std::ifstream maps("/proc/self/maps");
  if (!maps) throw std::runtime_error("cannot read /proc/self/maps");
  for (std::string line; std::getline(maps, line);) {
    std::istringstream fields(line);
    std::string range, permissions, offset, device, inode, path;
    fields >> range >> permissions >> offset >> device >> inode >> path;
    const bool anonymousReadOnly = permissions == "r--p" && inode == "0" && path.empty();
    if (anonymousReadOnly || path.find("/AIMP2_RemoteInfo") != std::string::npos) ++count;
  }
  return count;
}

}  // namespace melvarin::testing
