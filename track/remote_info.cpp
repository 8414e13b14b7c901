#include "remote_info.h"

#include <utility>

namespace melvarin {

RemoteInfoView openRemoteInfo() noexcept {
  RemoteInfoView result;
  result.handle_ = detail::MappingHandleOwner(detail::openMapping());
  if (result.handle_) {
    detail::ViewOwner view(detail::mapView(result.handle_.get(), result.buffer_));
    // A view that cannot be read is unmapped here: the block is then Unreadable.
    if (view && detail::viewReadable(view.get())) result.view_ = std::move(view);
  }
  return result;
}

}  // namespace melvarin
