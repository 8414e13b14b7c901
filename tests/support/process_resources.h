// What this process holds of the kernel, for tests that prove nothing is left open.
#ifndef MELVARIN_TESTS_PROCESS_RESOURCES_H
#define MELVARIN_TESTS_PROCESS_RESOURCES_H

#include <cstddef>

namespace melvarin::testing {

// Open handles and mapped views (Windows), or descriptors and mappings of the player's block
// (POSIX), of this process.
std::size_t openResourceCount();

}  // namespace melvarin::testing

#endif  // MELVARIN_TESTS_PROCESS_RESOURCES_H
