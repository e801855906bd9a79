#include "engine/distances.h"

#include <algorithm>
#include <cstddef>

#include "engine/kernels/kernels.h"

namespace as136::engine {

Centres centres_of(const Workspace& ws) {
  return Centres{ws.centre_rows(), ws.centre_lanes(), ws.stride(),
                 ws.wide_rows(),   ws.wide_columns(), ws.wide_row_of(),
                 static_cast<std::size_t>(std::max(ws.n(), 0))};
}

void all_distances(const float* x, const Centres& c, double* out) {
  best_kernels().all_distances(x, c, out);
}

}  // namespace as136::engine
