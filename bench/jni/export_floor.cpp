// The floors of the export, for the benchmarks only: bare kernel calls and the JNI calls that the
// export must make (FindClass, NewObjectArray, three NewString and three SetObjectArrayElement),
// with nothing else. The strings go to NewString straight from the block's bytes, with the
// block's lengths taken as they are: the benchmark publishes only well-formed blocks, so no bound
// is checked and no failure is handled.
#include <fcntl.h>
#include <jni.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>

namespace {

jsize lengthAt(const unsigned char* block, std::size_t offset) noexcept {
  std::uint32_t length = 0;
  std::memcpy(&length, block + offset, sizeof length);
  return static_cast<jsize>(length);
}

// The JNI calls the export must make, on a well-formed block.
jobjectArray makeTrack(JNIEnv* env, const unsigned char* block) noexcept {
  const jsize album = lengthAt(block, 40);
  const jsize artist = lengthAt(block, 44);
  const jsize skipped = lengthAt(block, 48) + lengthAt(block, 52) + lengthAt(block, 56);
  const jsize title = lengthAt(block, 60);
  const auto* units = reinterpret_cast<const jchar*>(block + 88);

  jclass stringClass = env->FindClass("java/lang/String");
  jobjectArray result = env->NewObjectArray(3, stringClass, nullptr);
  env->SetObjectArrayElement(result, 2, env->NewString(units, album));
  env->SetObjectArrayElement(result, 0, env->NewString(units + album, artist));
  env->SetObjectArrayElement(result, 1, env->NewString(units + album + artist + skipped, title));
  return result;
}

}  // namespace

// The floor with a shared read-only mapping of the block: shm_open, fstat, mmap, munmap, close.
extern "C" JNIEXPORT jobjectArray JNICALL Java_melvarin_bench_ExportFloor_currentTrack(JNIEnv* env,
                                                                                       jclass) {
  const int fd = shm_open("/AIMP2_RemoteInfo", O_RDONLY | O_CLOEXEC, 0);
  if (fd < 0) return nullptr;
  jobjectArray result = nullptr;
  struct stat status {};
  if (fstat(fd, &status) == 0 && status.st_size >= 2048) {
    void* view = mmap(nullptr, 2048, PROT_READ, MAP_SHARED, fd, 0);
    if (view != MAP_FAILED) {
      result = makeTrack(env, static_cast<const unsigned char*>(view));
      munmap(view, 2048);
    }
  }
  close(fd);
  return result;
}

// The floor with the calls that the POSIX stand-in makes: shm_open, fstat (a regular file of
// ours), one pread of 2048 bytes into a buffer on the stack, close.
extern "C" JNIEXPORT jobjectArray JNICALL
Java_melvarin_bench_ExportFloor_currentTrackRead(JNIEnv* env, jclass) {
  const int fd = shm_open("/AIMP2_RemoteInfo", O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC, 0);
  if (fd < 0) return nullptr;
  jobjectArray result = nullptr;
  struct stat status {};
  alignas(64) unsigned char block[2048];
  if (fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && status.st_uid == geteuid() &&
      pread(fd, block, sizeof block, 0) == static_cast<ssize_t>(sizeof block)) {
    result = makeTrack(env, block);
  }
  close(fd);
  return result;
}

// The kernel calls alone, through one native method and no JNI call: shm_open, one pread of 2048
// bytes into a buffer on the stack, close. What a call costs before any Java object is made.
extern "C" JNIEXPORT jint JNICALL Java_melvarin_bench_ExportFloor_kernelCallsOnly(JNIEnv*, jclass) {
  const int fd = shm_open("/AIMP2_RemoteInfo", O_RDONLY | O_CLOEXEC, 0);
  if (fd < 0) return -1;
  alignas(64) unsigned char block[2048];
  const ssize_t read = pread(fd, block, sizeof block, 0);
  close(fd);
  return static_cast<jint>(read) + block[40];
}
