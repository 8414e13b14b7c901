// What every string read out of a block must be, whatever the block held and however it changed
// while it was read; shared by the fuzz target and the rewrite harness. A broken check aborts,
// so that the fuzzer keeps the input and a test fails.
#ifndef MELVARIN_FUZZ_STRING_CHECKS_H
#define MELVARIN_FUZZ_STRING_CHECKS_H

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "track_strings.h"

namespace melvarin::checks {

inline constexpr std::uint64_t MaxUnits = TrackStringCapacity - 1;

[[noreturn]] inline void fail(const char* string, const char* what, std::uint64_t a,
                              std::uint64_t b) {
  std::fprintf(stderr, "%s: %s (%llu, %llu)\n", string, what, static_cast<unsigned long long>(a),
               static_cast<unsigned long long>(b));
  std::abort();
}

// At most 255 units, and a zero unit after them.
inline void checkWellFormed(const char* name, const TrackString& text) {
  if (text.length > MaxUnits) fail(name, "longer than 255 units", text.length, MaxUnits);
  if (text.units[text.length] != 0) fail(name, "no zero unit after the string", text.length, 0);
}

}  // namespace melvarin::checks

#endif  // MELVARIN_FUZZ_STRING_CHECKS_H
