// The real library, loaded from the test program's folder as a Java VM loads it, and its
// exported method resolved by name.
#ifndef MELVARIN_TESTS_STRESS_LOADED_LIBRARY_H
#define MELVARIN_TESTS_STRESS_LOADED_LIBRARY_H

#include "stand_in_vm.h"

namespace melvarin::stress {

class LoadedLibrary {
 public:
  // Loads LibMelvarin from programDirectory(); throws std::runtime_error when it can't.
  LoadedLibrary();
  LoadedLibrary(const LoadedLibrary&) = delete;
  LoadedLibrary& operator=(const LoadedLibrary&) = delete;
  ~LoadedLibrary();

  CurrentTrackFunction currentTrack() const noexcept { return currentTrack_; }

 private:
  void* module_ = nullptr;
  CurrentTrackFunction currentTrack_ = nullptr;
};

}  // namespace melvarin::stress

#endif  // MELVARIN_TESTS_STRESS_LOADED_LIBRARY_H
