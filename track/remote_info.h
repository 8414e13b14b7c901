// Access to the block that a running player publishes as "AIMP2_RemoteInfo".
#ifndef MELVARIN_TRACK_REMOTE_INFO_H
#define MELVARIN_TRACK_REMOTE_INFO_H

#include <utility>

#include "shared_block_platform.h"
#include "track_strings.h"

namespace melvarin {

enum class RemoteInfoState {
  Absent,      // no block of that name exists
  Unreadable,  // the block exists, but no view of it could be mapped
  Mapped,      // the view is available through block()
};

namespace detail {

// The open mapping handle of one call; closes it when it ends.
class MappingHandleOwner {
 public:
  MappingHandleOwner() noexcept = default;
  explicit MappingHandleOwner(MappingHandle handle) noexcept : handle_(handle) {}
  MappingHandleOwner(MappingHandleOwner&& other) noexcept : handle_(other.release()) {}
  MappingHandleOwner& operator=(MappingHandleOwner&& other) noexcept {
    if (this != &other) {
      reset();
      handle_ = other.release();
    }
    return *this;
  }
  MappingHandleOwner(const MappingHandleOwner&) = delete;
  MappingHandleOwner& operator=(const MappingHandleOwner&) = delete;
  ~MappingHandleOwner() { reset(); }

  MappingHandle get() const noexcept { return handle_; }
  explicit operator bool() const noexcept { return handle_ != NoMappingHandle; }

 private:
  MappingHandle release() noexcept {
    const MappingHandle handle = handle_;
    handle_ = NoMappingHandle;
    return handle;
  }
  void reset() noexcept {
    if (handle_ != NoMappingHandle) closeMapping(release());
  }

  MappingHandle handle_ = NoMappingHandle;
};

// The mapped view of one call; unmaps it when it ends.
class ViewOwner {
 public:
  ViewOwner() noexcept = default;
  explicit ViewOwner(const unsigned char* view) noexcept : view_(view) {}
  ViewOwner(ViewOwner&& other) noexcept : view_(other.release()) {}
  ViewOwner& operator=(ViewOwner&& other) noexcept {
    if (this != &other) {
      reset();
      view_ = other.release();
    }
    return *this;
  }
  ViewOwner(const ViewOwner&) = delete;
  ViewOwner& operator=(const ViewOwner&) = delete;
  ~ViewOwner() { reset(); }

  const unsigned char* get() const noexcept { return view_; }
  explicit operator bool() const noexcept { return view_ != nullptr; }

 private:
  const unsigned char* release() noexcept {
    const unsigned char* view = view_;
    view_ = nullptr;
    return view;
  }
  void reset() noexcept {
    if (view_ != nullptr) unmapView(release());
  }

  const unsigned char* view_ = nullptr;
};

}  // namespace detail

// Owns the mapping handle and the view of one call. The view is unmapped before the handle is
// closed, on every path, when the owner ends. Move-only.
class RemoteInfoView {
 public:
  RemoteInfoView() noexcept = default;  // Absent: owns nothing
  RemoteInfoView(detail::MappingHandleOwner handle, detail::ViewOwner view) noexcept
      : handle_(std::move(handle)), view_(std::move(view)) {}
  RemoteInfoView(RemoteInfoView&&) noexcept = default;
  // Releases what this owner held, view first, then takes what `other` held.
  RemoteInfoView& operator=(RemoteInfoView&& other) noexcept {
    view_ = std::move(other.view_);
    handle_ = std::move(other.handle_);
    return *this;
  }
  RemoteInfoView(const RemoteInfoView&) = delete;
  RemoteInfoView& operator=(const RemoteInfoView&) = delete;
  ~RemoteInfoView() = default;

  RemoteInfoState state() const noexcept {
    if (!handle_) return RemoteInfoState::Absent;
    return view_ ? RemoteInfoState::Mapped : RemoteInfoState::Unreadable;
  }

  // The mapped bytes; call only in state Mapped. Valid while this owner lives.
  RemoteInfoBlock block() const noexcept { return RemoteInfoBlock{view_.get()}; }

 private:
  // Declared in order of acquisition, so the view is released first.
  detail::MappingHandleOwner handle_;
  detail::ViewOwner view_;
};

// Opens the player's block by name and maps a read-only view of its first 2048 bytes. The
// state of the result says how far that got; failures are never reported otherwise.
RemoteInfoView openRemoteInfo() noexcept;

}  // namespace melvarin

#endif  // MELVARIN_TRACK_REMOTE_INFO_H
