// The exported method through a recording stand-in for the VM's JNIEnv: which JNI functions it
// calls, in which order and with what, for each kind of block and for each JNI failure. Slots of
// the function table that the method has no business calling abort the test program.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <jni.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "block_writer.h"
#include "fake_kernel.h"
#include "trapping_jni.h"

extern "C" jobjectArray JNICALL Java_melvarin_AIMP_currentTrack(JNIEnv* env, jclass);

namespace melvarin {
namespace {

using ::testing::ElementsAreArray;
using testing::FakeKernel;

// Which JNI call the VM fails, as a VM out of memory would: it returns null and leaves an
// exception pending, after which only a few JNI functions may be called.
enum class Failing { Nothing, FindClass, NewObjectArray, FirstString, SecondString, ThirdString };

struct RecordingVm {
  static inline Failing failing = Failing::Nothing;
  static inline bool exceptionPending = false;
  static inline std::vector<std::string> calls;
  static inline int stringsMade = 0;

  // Objects handed out: the class, the array, and up to three strings.
  static inline char objects[5] = {};
  static jclass stringClass() { return reinterpret_cast<jclass>(&objects[0]); }
  static jobjectArray array() { return reinterpret_cast<jobjectArray>(&objects[1]); }
  static jstring string(int i) { return reinterpret_cast<jstring>(&objects[2 + i]); }
  static inline std::u16string stringUnits[3];

  static void record(std::string call) {
    if (exceptionPending) call = "WITH EXCEPTION PENDING: " + call;
    calls.push_back(std::move(call));
  }

  static jclass JNICALL findClass(JNIEnv*, const char* name) {
    record(std::string("FindClass ") + name);
    if (failing == Failing::FindClass) return exceptionPending = true, nullptr;
    return stringClass();
  }
  static jobjectArray JNICALL newObjectArray(JNIEnv*, jsize length, jclass element, jobject init) {
    record("NewObjectArray " + std::to_string(length) +
           (element == stringClass() ? " String" : " ?") + (init == nullptr ? " null" : " ?"));
    if (failing == Failing::NewObjectArray) return exceptionPending = true, nullptr;
    return array();
  }
  static jstring JNICALL newString(JNIEnv*, const jchar* units, jsize length) {
    const int index = stringsMade++;
    std::u16string text(units, units + length);
    record("NewString " + tools::utf8FromUtf16(text));
    const Failing failAt[] = {Failing::FirstString, Failing::SecondString, Failing::ThirdString};
    if (index >= 3 || failing == failAt[index]) return exceptionPending = true, nullptr;
    stringUnits[index] = std::move(text);
    return string(index);
  }
  static void JNICALL setObjectArrayElement(JNIEnv*, jobjectArray target, jsize index,
                                            jobject value) {
    std::string which = "?";
    for (int i = 0; i < 3; ++i) {
      if (value == string(i)) which = tools::utf8FromUtf16(stringUnits[i]);
    }
    record("Set " + std::string(target == array() ? "" : "? ") + std::to_string(index) + " " +
           which);
  }
  JNINativeInterface_ table{};
  JNIEnv env{};

  explicit RecordingVm(Failing fail) {
    failing = fail;
    exceptionPending = false;
    calls.clear();
    stringsMade = 0;
    table = testing::trappingFunctionTable();
    table.FindClass = &findClass;
    table.NewObjectArray = &newObjectArray;
    table.NewString = &newString;
    table.SetObjectArrayElement = &setObjectArrayElement;
    env.functions = &table;
  }

  jobjectArray call() { return Java_melvarin_AIMP_currentTrack(&env, nullptr); }
};

const std::vector<std::string> FullPass = {"FindClass java/lang/String",
                                           "NewObjectArray 3 String null",
                                           "NewString Best",
                                           "Set 2 Best",
                                           "NewString Band",
                                           "Set 0 Band",
                                           "NewString Song",
                                           "Set 1 Song"};

std::vector<std::string> firstCalls(std::ptrdiff_t count) {
  return std::vector<std::string>(FullPass.begin(), FullPass.begin() + count);
}

struct Case {
  const char* name;
  FakeKernel::Block block;
  Failing failing;
  bool returnsArray;
  std::vector<std::string> jniCalls;
  std::vector<std::string> kernelCalls;
};

void PrintTo(const Case& row, std::ostream* os) { *os << row.name; }

class CurrentTrack : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    FakeKernel::reset(GetParam().block);
    tools::writeBlock(FakeKernel::bytes, sizeof FakeKernel::bytes,
                      {u"Best", u"Band", u"", u"", u"", u"Song"});
  }
};

TEST_P(CurrentTrack, CallsTheVmInOrderAndReleasesTheBlock) {
  const Case& row = GetParam();
  RecordingVm vm(row.failing);

  const jobjectArray result = vm.call();

  EXPECT_EQ(result, row.returnsArray ? RecordingVm::array() : nullptr);
  EXPECT_THAT(RecordingVm::calls, ElementsAreArray(row.jniCalls));
  EXPECT_THAT(FakeKernel::calls, ElementsAreArray(row.kernelCalls));
  EXPECT_EQ(FakeKernel::openHandles, 0);
  EXPECT_EQ(FakeKernel::mappedViews, 0);
  EXPECT_FALSE(FakeKernel::misuse);
}

const std::vector<std::string> Released = {"open", "map", "check", "unmap", "close"};
const std::vector<std::string> Unmappable = {"open", "map", "close"};

const Case Cases[] = {
    {"NoBlockCallsNoJniAtAll", FakeKernel::Block::Missing, Failing::Nothing, false, {}, {"open"}},
    {"UnmappableBlockGivesTheEmptyArray", FakeKernel::Block::Unmappable, Failing::Nothing, true,
     firstCalls(2), Unmappable},
    {"UnreadableViewGivesTheEmptyArray", FakeKernel::Block::NoAccessPage, Failing::Nothing, true,
     firstCalls(2), Released},
    {"BlockGivesArtistTitleAlbum", FakeKernel::Block::Present, Failing::Nothing, true, FullPass,
     Released},
    {"NoStringClass", FakeKernel::Block::Present, Failing::FindClass, false, firstCalls(1),
     Released},
    {"NoStringClassForAnUnmappableBlock", FakeKernel::Block::Unmappable, Failing::FindClass, false,
     firstCalls(1), Unmappable},
    {"NoArray", FakeKernel::Block::Present, Failing::NewObjectArray, false, firstCalls(2),
     Released},
    {"NoArrayForAnUnmappableBlock", FakeKernel::Block::Unmappable, Failing::NewObjectArray, false,
     firstCalls(2), Unmappable},
    {"NoAlbumString", FakeKernel::Block::Present, Failing::FirstString, false, firstCalls(3),
     Released},
    {"NoArtistString", FakeKernel::Block::Present, Failing::SecondString, false, firstCalls(5),
     Released},
    {"NoTitleString", FakeKernel::Block::Present, Failing::ThirdString, false, firstCalls(7),
     Released},
};

INSTANTIATE_TEST_SUITE_P(Outcomes, CurrentTrack, ::testing::ValuesIn(Cases),
                         [](const auto& test) { return std::string(test.param.name); });

// The strings reach the VM with exactly their units and lengths: an empty string stays empty,
// a cut string ends at its cut, and a surrogate pair stays whole.
TEST(CurrentTrackStrings, PassUnitsAndLengthsAsRead) {
  FakeKernel::reset(FakeKernel::Block::Present);
  tools::writeBlock(FakeKernel::bytes, sizeof FakeKernel::bytes,
                    {std::u16string(300, u'\x00e9'), u"", u"", u"", u"", u"\U0001F3B5"});
  RecordingVm vm(Failing::Nothing);
  ASSERT_EQ(vm.call(), RecordingVm::array());
  EXPECT_EQ(RecordingVm::stringUnits[0], std::u16string(255, u'\x00e9'));
  EXPECT_EQ(RecordingVm::stringUnits[1], u"");
  EXPECT_EQ(RecordingVm::stringUnits[2], u"\U0001F3B5");  // past all 300 units of the album
}

}  // namespace
}  // namespace melvarin
