// Access to the block that a running player publishes as "AIMP2_RemoteInfo".
#ifndef MELVARIN_TRACK_REMOTE_INFO_H
#define MELVARIN_TRACK_REMOTE_INFO_H

#include <utility>

#include "shared_block_platform.h"
#include "track_strings.h"

namespace melvarin {

enum class RemoteInfoState {
  Absent,      // no block of that name exists
  Unreadable,  // the block exists, but no view of it could be mapped, or none that can be read
  Mapped,      // the view is available through block()
};

namespace detail {

// Owns one kernel resource of the kind that `Traits` describes (its value type, the value that
// means "none", and how to release it) and releases it when it ends. Move-only.
template <typename Traits>
class UniqueResource {
 public:
  using Value = typename Traits::Value;

  UniqueResource() noexcept = default;
  explicit UniqueResource(Value value) noexcept : value_(value) {}
  UniqueResource(UniqueResource&& other) noexcept : value_(other.detach()) {}
  UniqueResource& operator=(UniqueResource&& other) noexcept {
    if (this != &other) {
      reset();
      value_ = other.detach();
    }
    return *this;
  }
  UniqueResource(const UniqueResource&) = delete;
  UniqueResource& operator=(const UniqueResource&) = delete;
  ~UniqueResource() { reset(); }

  Value get() const noexcept { return value_; }
  explicit operator bool() const noexcept { return value_ != Traits::none; }

 private:
  Value detach() noexcept {
    const Value value = value_;
    value_ = Traits::none;
    return value;
  }
  void reset() noexcept {
    if (value_ != Traits::none) Traits::release(detach());
  }

  Value value_ = Traits::none;
};

struct MappingHandleTraits {
  using Value = MappingHandle;
  static constexpr Value none = NoMappingHandle;
  static void release(Value handle) noexcept { closeMapping(handle); }
};

struct ViewTraits {
  using Value = const unsigned char*;
  static constexpr Value none = nullptr;
  static void release(Value view) noexcept { unmapView(view); }
};

// The open mapping handle of one call; closes it when it ends.
using MappingHandleOwner = UniqueResource<MappingHandleTraits>;
// The mapped view of one call; unmaps it when it ends.
using ViewOwner = UniqueResource<ViewTraits>;

}  // namespace detail

// Owns the mapping handle and the view of one call. The view is released before the handle is
// closed, on every path, when the owner ends. Move-only.
class RemoteInfoView {
 public:
  RemoteInfoView() noexcept = default;  // Absent: owns nothing
  RemoteInfoView(RemoteInfoView&&) noexcept = default;
  // Releases what this owner held, view first, then takes what `other` held.
  RemoteInfoView& operator=(RemoteInfoView&& other) noexcept {
    view_ = std::move(other.view_);
    handle_ = std::move(other.handle_);
    buffer_ = other.buffer_;
    return *this;
  }
  RemoteInfoView(const RemoteInfoView&) = delete;
  RemoteInfoView& operator=(const RemoteInfoView&) = delete;
  ~RemoteInfoView() = default;

  RemoteInfoState state() const noexcept {
    if (!handle_) return RemoteInfoState::Absent;
    return view_ ? RemoteInfoState::Mapped : RemoteInfoState::Unreadable;
  }

  // The view's bytes; call only in state Mapped. Valid while this owner lives.
  RemoteInfoBlock block() const noexcept {
    return RemoteInfoBlock{detail::viewBytes(view_.get(), buffer_)};
  }

 private:
  friend RemoteInfoView openRemoteInfo() noexcept;

  // Declared in order of acquisition, so the view is released first.
  detail::MappingHandleOwner handle_;
  detail::ViewBuffer buffer_;
  detail::ViewOwner view_;
};

// Opens the player's block by name and maps a read-only view of its first 2048 bytes, kept only
// if every page of it can be read. The state of the result says how far that got; failures are
// never reported otherwise.
RemoteInfoView openRemoteInfo() noexcept;

}  // namespace melvarin

#endif  // MELVARIN_TRACK_REMOTE_INFO_H
