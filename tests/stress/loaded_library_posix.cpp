#include <dlfcn.h>

#include <cstring>
#include <stdexcept>
#include <string>

#include "loaded_library.h"
#include "player_process.h"

namespace melvarin::stress {

LoadedLibrary::LoadedLibrary() {
  const std::string path = testing::programDirectory() + "/libLibMelvarin.so";
  module_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (module_ == nullptr) throw std::runtime_error("cannot load " + path + ": " + dlerror());
  void* symbol = dlsym(module_, "Java_melvarin_AIMP_currentTrack");
  if (symbol == nullptr) {
    dlclose(module_);
    throw std::runtime_error(path + " exports no Java_melvarin_AIMP_currentTrack");
  }
  std::memcpy(&currentTrack_, &symbol, sizeof currentTrack_);
}

LoadedLibrary::~LoadedLibrary() { dlclose(module_); }

}  // namespace melvarin::stress
