// A JNI function table for stand-in VMs: every slot aborts the program, until the stand-in fills
// in the few functions that the library may call.
#ifndef MELVARIN_TESTS_TRAPPING_JNI_H
#define MELVARIN_TESTS_TRAPPING_JNI_H

#include <jni.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace melvarin::testing {

inline void trapUnusedJniFunction() {
  std::fputs("the library called a JNI function that it has no use for\n", stderr);
  std::abort();
}

inline JNINativeInterface_ trappingFunctionTable() {
  JNINativeInterface_ table{};
  void (*trapping)() = &trapUnusedJniFunction;
  auto* slots = reinterpret_cast<unsigned char*>(&table);
  for (std::size_t at = 0; at + sizeof trapping <= sizeof table; at += sizeof trapping) {
    std::memcpy(slots + at, &trapping, sizeof trapping);
  }
  return table;
}

}  // namespace melvarin::testing

#endif  // MELVARIN_TESTS_TRAPPING_JNI_H
