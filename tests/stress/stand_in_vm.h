// A minimal stand-in for the Java VM, as the exported method sees it through its JNIEnv:
// FindClass, NewObjectArray, NewString and SetObjectArrayElement, each checking that it is used
// as JNI allows. Every other slot of the function table aborts the program. Each thread uses a
// StandInVm of its own; they share nothing but the read-only function table, so any number of
// threads may call the method at once.
#ifndef MELVARIN_TESTS_STRESS_STAND_IN_VM_H
#define MELVARIN_TESTS_STRESS_STAND_IN_VM_H

#include <jni.h>

#include <cstddef>
#include <ostream>

namespace melvarin::stress {

using CurrentTrackFunction = jobjectArray(JNICALL*)(JNIEnv*, jclass);

// The JNI call that the stand-in fails, as a VM out of memory would: it returns null and leaves
// an exception pending.
enum class JniFailure { None, FindClass, NewObjectArray, FirstString, SecondString, ThirdString };

// What one call of the method returned. Malformed is anything else, or any misuse of the VM.
enum class Outcome { Null, ThreeNulls, ThreeStrings, Malformed };

struct CallReport {
  Outcome outcome;
  std::size_t lengths[3];  // in units, of elements 0, 1 and 2, when ThreeStrings
  const char* problem;     // what was malformed, else nullptr
};

struct StandInVm {
  JNIEnv env;  // first, so that the functions find their StandInVm from the JNIEnv pointer

  // Calls `method` once, failing `failure`, and reports what it returned.
  CallReport call(CurrentTrackFunction method, JniFailure failure) noexcept;

  // The state of one call.
  struct MadeString {
    char object;  // its address is the jstring
    std::size_t length;
    jchar units[256];
  };
  JniFailure failure;
  bool exceptionPending;
  bool usedVm;
  const char* misuse;
  int stringsMade;
  char stringClass;  // its address is the jclass
  char array;        // its address is the jobjectArray
  jobject elements[3];
  MadeString strings[3];
};

const char* nameOf(Outcome outcome) noexcept;
// For test messages.
void PrintTo(Outcome outcome, std::ostream* os);

}  // namespace melvarin::stress

#endif  // MELVARIN_TESTS_STRESS_STAND_IN_VM_H
