#include "remote_info.h"

namespace melvarin {

RemoteInfoView openRemoteInfo() noexcept {
  detail::MappingHandleOwner handle(detail::openMapping());
  if (!handle) return RemoteInfoView();
  detail::ViewOwner view(detail::mapView(handle.get()));
  return RemoteInfoView(std::move(handle), std::move(view));
}

}  // namespace melvarin
