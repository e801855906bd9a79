#include "driver/point_storage.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>

#include "driver/memory_limit.h"
#include "port/system_calls.h"

namespace as136 {

namespace {

constexpr size_t kHugePage = size_t{1} << 21;
constexpr size_t kHugePagesFrom = 4 * kHugePage;

// Bytes for `count` values, in whole huge pages: the size of the mapping, and of any huge page
// that a remapping moves. 0 when no mapping could be that large.
size_t mapping_bytes(size_t count) {
  if (count > (SIZE_MAX - kHugePage) / sizeof(float)) return 0;
  return (count * sizeof(float) + kHugePage - 1) / kHugePage * kHugePage;
}

}  // namespace

PointStorage::~PointStorage() {
  if (values_ != nullptr) port::system_calls().munmap(values_, capacity_ * sizeof(float));
}

bool PointStorage::grow(size_t count) {
  const size_t mapped = capacity_ * sizeof(float);
  size_t wanted = mapping_bytes(std::max(count, capacity_ + capacity_ / 2));
  if (wanted == 0 || wanted - mapped > memory_available()) {
    wanted = mapping_bytes(count);  // the least that will do
    if (wanted == 0 || wanted - mapped > memory_available()) return false;
  }
  const port::SystemCalls& os = port::system_calls();
  void* grown = values_ == nullptr
                    ? os.mmap(nullptr, wanted, PROT_READ | PROT_WRITE,
                              MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)
                    : os.mremap(values_, mapped, wanted, MREMAP_MAYMOVE);
  if (grown == MAP_FAILED) return false;
  // Only advice: where huge pages are not to be had, the storage works as well without. A
  // small data set keeps small pages, so that it does not take 2 MiB for a few points.
  if (wanted >= kHugePagesFrom) os.madvise(grown, wanted, MADV_HUGEPAGE);
  values_ = static_cast<float*>(grown);
  capacity_ = wanted / sizeof(float);
  return true;
}

void PointStorage::release_front(size_t count) {
  const size_t bytes = std::min(count, capacity_) * sizeof(float) / kHugePage * kHugePage;
  if (bytes > 0) port::system_calls().madvise(values_, bytes, MADV_DONTNEED);
}

}  // namespace as136
