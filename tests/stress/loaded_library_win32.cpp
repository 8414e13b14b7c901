#include <windows.h>

#include <cstring>
#include <stdexcept>
#include <string>

#include "block_writer.h"
#include "loaded_library.h"
#include "player_process.h"

namespace melvarin::stress {

LoadedLibrary::LoadedLibrary() {
  const std::string path = testing::programDirectory() + "\\LibMelvarin.dll";
  const auto units = tools::utf16FromUtf8(path);
  if (!units) throw std::runtime_error("not UTF-8: " + path);
  const std::wstring widePath(units->begin(), units->end());
  HMODULE module = LoadLibraryW(widePath.c_str());
  if (module == nullptr) {
    throw std::runtime_error("cannot load " + path + " (error " + std::to_string(GetLastError()) +
                             ")");
  }
  const FARPROC symbol = GetProcAddress(module, "Java_melvarin_AIMP_currentTrack");
  if (symbol == nullptr) {
    FreeLibrary(module);
    throw std::runtime_error(path + " exports no Java_melvarin_AIMP_currentTrack");
  }
  module_ = module;
  std::memcpy(&currentTrack_, &symbol, sizeof currentTrack_);
}

LoadedLibrary::~LoadedLibrary() { FreeLibrary(static_cast<HMODULE>(module_)); }

}  // namespace melvarin::stress
