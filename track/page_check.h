// Whether a range of this process's memory can be read without a fault (Windows).
#ifndef MELVARIN_TRACK_PAGE_CHECK_H
#define MELVARIN_TRACK_PAGE_CHECK_H

#include <cstddef>

namespace melvarin::detail {

// True when every page that [begin, begin + size) touches is committed, allows reading and is
// not a guard page, as VirtualQuery reports them now. Reads nothing of the range itself.
bool pagesReadable(const void* begin, std::size_t size) noexcept;

}  // namespace melvarin::detail

#endif  // MELVARIN_TRACK_PAGE_CHECK_H
