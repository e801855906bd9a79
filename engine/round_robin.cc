#include "engine/round_robin.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace as136::engine {

void round_robin_partition(Workspace& ws, const float* points) {
  // No cluster to deal to: every point is left without one.
  if (ws.k() < 1) {
    std::fill(ws.IC1.begin(), ws.IC1.end(), 0);
    return;
  }
  const size_t clusters = static_cast<size_t>(ws.k());

  // Round robin: point 1 to cluster 1, point k to cluster k, point k + 1 to cluster 1 ...
  for (size_t i = 0; i < ws.IC1.size(); ++i) ws.IC1[i] = static_cast<int32_t>(i % clusters + 1);

  // Count and sum in increasing point order, then divide. An empty cluster divides 0 by 0 here,
  // at run time, and keeps the NaN.
  sum_centres(ws, points);
  for (size_t l = 0; l < clusters; ++l) divide_centre(ws, l);
}

}  // namespace as136::engine
