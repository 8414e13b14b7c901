// The stand-in player's side of the block: creates it under the player's name, exposes it for
// writing, and removes it when the owner ends.
#ifndef MELVARIN_TOOLS_PUBLISHED_BLOCK_H
#define MELVARIN_TOOLS_PUBLISHED_BLOCK_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

namespace melvarin::tools {

// What kind of block to publish.
enum class BlockKind {
  Readable,  // `size` bytes, committed and writable
  TooSmall,  // exists under the name, but no 2048-byte view of it can be mapped
  // Windows only: a section of `size` bytes created with SEC_RESERVE, which maps, but of which
  // no page is committed, so a read of a view faults ...
  Reserved,
  // ... or of which the publisher commits only the first page (bytes() is that page).
  ReservedFirstPageCommitted,
};

class PublishedBlock {
 public:
  // Publishes a block of `size` bytes of the given kind; bytes() is null when there is nothing
  // to write. On failure, returns an owner that is false and sets `error`.
  static PublishedBlock publish(std::size_t size, BlockKind kind, std::string& error);

  PublishedBlock(PublishedBlock&& other) noexcept
      : published_(other.published_),
        bytes_(other.bytes_),
        size_(other.size_),
        handle_(other.handle_),
        file_(other.file_) {
    other.published_ = false;
    other.bytes_ = nullptr;
    other.handle_ = -1;
    other.file_ = -1;
  }
  PublishedBlock& operator=(PublishedBlock&&) = delete;
  PublishedBlock(const PublishedBlock&) = delete;
  PublishedBlock& operator=(const PublishedBlock&) = delete;
  ~PublishedBlock();

  explicit operator bool() const noexcept { return published_; }
  unsigned char* bytes() const noexcept { return bytes_; }
  std::size_t size() const noexcept { return size_; }

 private:
  PublishedBlock() = default;

  bool published_ = false;
  unsigned char* bytes_ = nullptr;
  std::size_t size_ = 0;
  std::intptr_t handle_ = -1;  // the mapping (Windows) or the descriptor (POSIX)
  std::intptr_t file_ = -1;    // the backing file of a too-small block (Windows)
};

// Set when the user or the system asks the player to stop (Ctrl+C, SIGTERM, console close).
extern std::atomic<bool> stopRequested;
void watchForStopRequests();

}  // namespace melvarin::tools

#endif  // MELVARIN_TOOLS_PUBLISHED_BLOCK_H
