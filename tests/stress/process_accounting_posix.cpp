#include <dirent.h>

#include <fstream>
#include <stdexcept>
#include <string>

#include "process_accounting.h"

namespace melvarin::stress {

Accounting accountingNow() {
  Accounting now{0, 0};
  DIR* fds = opendir("/proc/self/fd");
  if (fds == nullptr) throw std::runtime_error("cannot read /proc/self/fd");
  while (readdir(fds) != nullptr) ++now.descriptors;
  closedir(fds);
  std::ifstream maps("/proc/self/maps");
  if (!maps) throw std::runtime_error("cannot read /proc/self/maps");
  for (std::string line; std::getline(maps, line);) ++now.mappings;
  return now;
}

bool descriptorsAreCounted() { return true; }

bool viewsAreMappings() { return false; }

bool heldViewKeepsTheName() { return false; }

}  // namespace melvarin::stress
