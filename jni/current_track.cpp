// The native method String[] melvarin.AIMP.currentTrack().
#include <jni.h>

#include "remote_info.h"
#include "track_strings.h"

namespace {

constexpr jsize ArtistIndex = 0;
constexpr jsize TitleIndex = 1;
constexpr jsize AlbumIndex = 2;

// Stores `text` at `index` of `array`; false when the VM could not create the string, in which
// case an exception is pending and no further JNI call may be made.
bool storeString(JNIEnv* env, jobjectArray array, jsize index,
                 const melvarin::TrackString& text) noexcept {
  jstring string = env->NewString(text.units, static_cast<jsize>(text.length));
  if (string == nullptr) return false;
  env->SetObjectArrayElement(array, index, string);
  return true;
}

}  // namespace

// Returns null when no player publishes its block, three nulls when the block cannot be mapped,
// and {artist, title, album} otherwise. If the VM fails to create an object, returns null and
// leaves its exception pending. The view and the handle are released on every path.
extern "C" JNIEXPORT jobjectArray JNICALL Java_melvarin_AIMP_currentTrack(JNIEnv* env, jclass) {
  const melvarin::RemoteInfoView view = melvarin::openRemoteInfo();
  if (view.state() == melvarin::RemoteInfoState::Absent) return nullptr;

  jclass stringClass = env->FindClass("java/lang/String");
  if (stringClass == nullptr) return nullptr;
  jobjectArray result = env->NewObjectArray(3, stringClass, nullptr);
  if (result == nullptr) return nullptr;
  if (view.state() == melvarin::RemoteInfoState::Unreadable) return result;

  const melvarin::TrackStrings strings = melvarin::readTrackStrings(view.block());
  if (!storeString(env, result, AlbumIndex, strings.album) ||
      !storeString(env, result, ArtistIndex, strings.artist) ||
      !storeString(env, result, TitleIndex, strings.title)) {
    return nullptr;
  }
  return result;
}
