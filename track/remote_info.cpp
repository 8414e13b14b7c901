#include "remote_info.h"

namespace melvarin {

RemoteInfoView openRemoteInfo() noexcept {
  RemoteInfoView result;
  result.handle_ = detail::MappingHandleOwner(detail::openMapping());
  if (result.handle_) {
    result.view_ = detail::ViewOwner(detail::mapView(result.handle_.get(), result.buffer_));
  }
  return result;
}

}  // namespace melvarin
