/*
 * Gathers pointers to a workspace's centre layouts without copying coordinates, so the workspace
 * must outlive the result.
 */
#include "engine/distances.h"

#include <algorithm>
#include <cstddef>

namespace as136::engine {

Centres centres_of(const Workspace& ws) {
  return Centres{ws.centre_rows(), ws.centre_lanes(), ws.stride(),
                 ws.wide_rows(),   ws.wide_columns(), ws.wide_row_of(),
                 static_cast<std::size_t>(std::max(ws.n(), 0))};
}

}  // namespace as136::engine
