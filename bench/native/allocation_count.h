// Counting what the native library allocates per call, with no clock: each platform's file hooks
// the allocator (and, where it can, anonymous memory mappings) around the loaded library; the
// driver calls the export through a minimal JNIEnv against each kind of block.
#ifndef MELVARIN_BENCH_ALLOCATION_COUNT_H
#define MELVARIN_BENCH_ALLOCATION_COUNT_H

#include <jni.h>

#include <atomic>

namespace melvarin::bench {

// Set by the driver around the calls it counts; the hooks count only while it is set.
extern std::atomic<bool> counting;
extern std::atomic<long> allocations;
extern std::atomic<long> anonymousMappings;

using Export = jobjectArray(JNICALL*)(JNIEnv*, jclass);

// Loads the library as the Java VM does, puts the hooks in place and proves that they count;
// returns its export, or nullptr after saying on stderr what failed. With `verbose`, may say
// more about the hooks on stdout.
Export loadCountedExport(bool verbose);

// Whether anonymous memory mappings are counted on this system.
bool countsMappings();

}  // namespace melvarin::bench

#endif  // MELVARIN_BENCH_ALLOCATION_COUNT_H
