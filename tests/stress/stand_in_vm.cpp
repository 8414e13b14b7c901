#include "stand_in_vm.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "trapping_jni.h"

namespace melvarin::stress {
namespace {

StandInVm& vmOf(JNIEnv* env) { return *reinterpret_cast<StandInVm*>(env); }

// Records the first misuse of the call; true when the VM may be used at this point.
bool mayUse(StandInVm& vm) {
  vm.usedVm = true;
  if (vm.exceptionPending && vm.misuse == nullptr) {
    vm.misuse = "a JNI call was made with an exception pending";
  }
  return !vm.exceptionPending;
}

void misuse(StandInVm& vm, const char* what) {
  if (vm.misuse == nullptr) vm.misuse = what;
}

jclass JNICALL findClass(JNIEnv* env, const char* name) {
  StandInVm& vm = vmOf(env);
  if (!mayUse(vm)) return nullptr;
  if (std::strcmp(name, "java/lang/String") != 0) misuse(vm, "FindClass of another class");
  if (vm.failure == JniFailure::FindClass) return vm.exceptionPending = true, nullptr;
  return reinterpret_cast<jclass>(&vm.stringClass);
}

jobjectArray JNICALL newObjectArray(JNIEnv* env, jsize length, jclass element, jobject init) {
  StandInVm& vm = vmOf(env);
  if (!mayUse(vm)) return nullptr;
  if (length != 3) misuse(vm, "NewObjectArray of a length other than 3");
  if (element != reinterpret_cast<jclass>(&vm.stringClass)) {
    misuse(vm, "NewObjectArray of a class the VM did not give");
  }
  if (init != nullptr) misuse(vm, "NewObjectArray with an initial element");
  if (vm.failure == JniFailure::NewObjectArray) return vm.exceptionPending = true, nullptr;
  return reinterpret_cast<jobjectArray>(&vm.array);
}

jstring JNICALL newString(JNIEnv* env, const jchar* units, jsize length) {
  StandInVm& vm = vmOf(env);
  if (!mayUse(vm)) return nullptr;
  if (vm.stringsMade >= 3) {
    misuse(vm, "NewString called more than three times");
    return nullptr;
  }
  const int index = vm.stringsMade++;
  const JniFailure failAt[] = {JniFailure::FirstString, JniFailure::SecondString,
                               JniFailure::ThirdString};
  if (length < 0 || length > 255) {
    misuse(vm, "NewString of a length outside 0..255");
    return nullptr;
  }
  if (units == nullptr && length > 0) {
    misuse(vm, "NewString of no units");
    return nullptr;
  }
  StandInVm::MadeString& made = vm.strings[index];
  made.length = static_cast<std::size_t>(length);
  // The VM reads every unit it is given: under AddressSanitizer, a bad pointer shows here.
  if (length > 0) std::memcpy(made.units, units, made.length * sizeof(jchar));
  if (vm.failure == failAt[index]) return vm.exceptionPending = true, nullptr;
  return reinterpret_cast<jstring>(&made.object);
}

void JNICALL setObjectArrayElement(JNIEnv* env, jobjectArray target, jsize index, jobject value) {
  StandInVm& vm = vmOf(env);
  if (!mayUse(vm)) return;
  if (target != reinterpret_cast<jobjectArray>(&vm.array)) {
    return misuse(vm, "SetObjectArrayElement of an array the VM did not give");
  }
  if (index < 0 || index > 2) return misuse(vm, "SetObjectArrayElement outside the array");
  bool made = false;
  for (int i = 0; i < vm.stringsMade; ++i) {
    if (value == reinterpret_cast<jobject>(&vm.strings[i].object)) made = true;
  }
  if (!made) return misuse(vm, "SetObjectArrayElement of a string the VM did not give");
  if (vm.elements[index] != nullptr) return misuse(vm, "SetObjectArrayElement twice at one index");
  vm.elements[index] = value;
}

// Built once, read by every thread.
const JNINativeInterface_& functionTable() {
  static const JNINativeInterface_ table = [] {
    JNINativeInterface_ functions = testing::trappingFunctionTable();
    functions.FindClass = &findClass;
    functions.NewObjectArray = &newObjectArray;
    functions.NewString = &newString;
    functions.SetObjectArrayElement = &setObjectArrayElement;
    return functions;
  }();
  return table;
}

CallReport malformed(const char* problem) { return {Outcome::Malformed, {0, 0, 0}, problem}; }

}  // namespace

CallReport StandInVm::call(CurrentTrackFunction method, JniFailure fail) noexcept {
  env.functions = &functionTable();
  failure = fail;
  exceptionPending = false;
  usedVm = false;
  misuse = nullptr;
  stringsMade = 0;
  for (jobject& element : elements) element = nullptr;

  char callerClass = 0;
  const jobjectArray result = method(&env, reinterpret_cast<jclass>(&callerClass));

  if (misuse != nullptr) return malformed(misuse);
  if (result == nullptr) {
    if (usedVm && !exceptionPending) return malformed("null without a pending exception");
    return {Outcome::Null, {0, 0, 0}, nullptr};
  }
  if (exceptionPending) return malformed("an array returned with an exception pending");
  if (result != reinterpret_cast<jobjectArray>(&array)) {
    return malformed("returned an object the VM did not give");
  }
  int set = 0;
  for (const jobject element : elements) set += element != nullptr ? 1 : 0;
  if (set == 0) return {Outcome::ThreeNulls, {0, 0, 0}, nullptr};
  if (set != 3) return malformed("an array of strings and nulls");
  if (elements[0] == elements[1] || elements[0] == elements[2] || elements[1] == elements[2]) {
    return malformed("one string at two places of the array");
  }
  CallReport report{Outcome::ThreeStrings, {0, 0, 0}, nullptr};
  for (int i = 0; i < 3; ++i) {
    for (MadeString& made : strings) {
      if (elements[i] == reinterpret_cast<jobject>(&made.object)) report.lengths[i] = made.length;
    }
  }
  return report;
}

const char* nameOf(Outcome outcome) noexcept {
  switch (outcome) {
    case Outcome::Null:
      return "null";
    case Outcome::ThreeNulls:
      return "three nulls";
    case Outcome::ThreeStrings:
      return "three strings";
    case Outcome::Malformed:
      return "malformed";
  }
  return "?";
}

void PrintTo(Outcome outcome, std::ostream* os) { *os << nameOf(outcome); }

}  // namespace melvarin::stress
