#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "published_block.h"

namespace melvarin::tools {
namespace {

constexpr const char* BlockName = "/AIMP2_RemoteInfo";

extern "C" void requestStop(int) { stopRequested.store(true); }

}  // namespace

std::atomic<bool> stopRequested{false};

void watchForStopRequests() {
  struct sigaction action {};
  action.sa_handler = requestStop;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGHUP, &action, nullptr);
}

PublishedBlock PublishedBlock::publish(std::size_t size, BlockKind kind, std::string& error) {
  PublishedBlock block;
  if (kind == BlockKind::Reserved || kind == BlockKind::ReservedFirstPageCommitted) {
    error = "a reserved section exists only on Windows";
    return block;
  }
  const bool tooSmall = kind == BlockKind::TooSmall;
  const int fd = shm_open(BlockName, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    error = errno == EEXIST ? "a block named AIMP2_RemoteInfo is already published"
                            : std::string("cannot create the block: ") + std::strerror(errno);
    return block;
  }
  block.handle_ = fd;
  block.published_ = true;  // from here on the owner removes the name
  const std::size_t length = tooSmall ? 1024 : size;
  if (ftruncate(fd, static_cast<off_t>(length)) != 0) {
    error = std::string("cannot size the block: ") + std::strerror(errno);
    return PublishedBlock();  // `block` ends here and removes the name
  }
  if (!tooSmall) {
    void* view = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (view == MAP_FAILED) {
      error = std::string("cannot map the block: ") + std::strerror(errno);
      return PublishedBlock();  // `block` ends here and removes the name
    }
    block.bytes_ = static_cast<unsigned char*>(view);
    block.size_ = length;
  }
  return block;
}

PublishedBlock::~PublishedBlock() {
  if (bytes_ != nullptr) munmap(bytes_, size_);
  if (handle_ >= 0) close(static_cast<int>(handle_));
  if (published_) shm_unlink(BlockName);
}

}  // namespace melvarin::tools
