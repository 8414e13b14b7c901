#include <windows.h>

#include "published_block.h"

namespace melvarin::tools {
namespace {

constexpr const wchar_t* BlockName = L"AIMP2_RemoteInfo";

BOOL WINAPI requestStop(DWORD) {
  stopRequested.store(true);
  return TRUE;
}

std::string lastError(const char* what) {
  return std::string(what) + " (error " + std::to_string(GetLastError()) + ")";
}

// A temporary file of 1024 bytes, deleted when its handle closes. A section backed by it
// exists under the name, but the kernel refuses a 2048-byte view of it.
HANDLE createSmallBackingFile() {
  wchar_t folder[MAX_PATH + 1];
  wchar_t path[MAX_PATH + 1];
  if (GetTempPathW(MAX_PATH + 1, folder) == 0 || GetTempFileNameW(folder, L"mlv", 0, path) == 0) {
    return INVALID_HANDLE_VALUE;
  }
  HANDLE file =
      CreateFileW(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                  CREATE_ALWAYS, FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  if (file == INVALID_HANDLE_VALUE) return file;
  static const char zeros[1024] = {};
  DWORD written = 0;
  if (!WriteFile(file, zeros, sizeof zeros, &written, nullptr) || written != sizeof zeros) {
    CloseHandle(file);
    return INVALID_HANDLE_VALUE;
  }
  return file;
}

}  // namespace

std::atomic<bool> stopRequested{false};

void watchForStopRequests() { SetConsoleCtrlHandler(requestStop, TRUE); }

PublishedBlock PublishedBlock::publish(std::size_t size, BlockKind kind, std::string& error) {
  PublishedBlock block;
  const bool tooSmall = kind == BlockKind::TooSmall;
  const bool reserved =
      kind == BlockKind::Reserved || kind == BlockKind::ReservedFirstPageCommitted;
  // A reserved section is room to grow into: 64 KiB at least, of which the first page may be
  // committed and the rest stays reserved. (Wine does not show a commit of a section smaller than
  // a page in the other processes' views.)
  constexpr std::size_t ReservedSize = 65536;
  if (reserved && size < ReservedSize) size = ReservedSize;
  HANDLE file = INVALID_HANDLE_VALUE;
  if (tooSmall) {
    file = createSmallBackingFile();
    if (file == INVALID_HANDLE_VALUE) {
      error = lastError("cannot create the backing file");
      return block;
    }
    block.file_ = reinterpret_cast<std::intptr_t>(file);
  }
  const auto high = static_cast<DWORD>(static_cast<unsigned long long>(size) >> 32);
  const auto low = static_cast<DWORD>(size & 0xFFFFFFFFu);
  HANDLE mapping = tooSmall ? CreateFileMappingW(file, nullptr, PAGE_READONLY, 0, 0, BlockName)
                            : CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr,
                                                 PAGE_READWRITE | (reserved ? SEC_RESERVE : 0),
                                                 high, low, BlockName);
  if (mapping == nullptr) {
    error = lastError("cannot create the block");
    return block;
  }
  block.handle_ = reinterpret_cast<std::intptr_t>(mapping);
  if (GetLastError() == ERROR_ALREADY_EXISTS) {
    error = "a block named AIMP2_RemoteInfo is already published";
    return block;
  }
  if (!tooSmall && kind != BlockKind::Reserved) {
    void* view = MapViewOfFile(mapping, FILE_MAP_WRITE, 0, 0, size);
    if (view == nullptr) {
      error = lastError("cannot map the block");
      return block;
    }
    block.bytes_ = static_cast<unsigned char*>(view);
    block.size_ = size;
    if (kind == BlockKind::ReservedFirstPageCommitted) {
      // Committing a page of the section commits it for every view, in every process.
      SYSTEM_INFO system{};
      GetSystemInfo(&system);
      block.size_ = size < system.dwPageSize ? size : system.dwPageSize;
      if (VirtualAlloc(view, block.size_, MEM_COMMIT, PAGE_READWRITE) == nullptr) {
        error = lastError("cannot commit the block's first page");
        return block;
      }
    }
  }
  block.published_ = true;
  return block;
}

// The kernel removes the name once the last handle to the section is closed.
PublishedBlock::~PublishedBlock() {
  if (bytes_ != nullptr) UnmapViewOfFile(bytes_);
  if (handle_ != -1) CloseHandle(reinterpret_cast<HANDLE>(handle_));
  if (file_ != -1) CloseHandle(reinterpret_cast<HANDLE>(file_));
}

}  // namespace melvarin::tools
