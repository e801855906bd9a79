// The initial partition's records in the report: the round-robin start of the engine
// (engine/round_robin.h) and what the report shows of it.
#pragma once

#include "engine/workspace.h"

namespace as136::textio {
struct Unit;
}  // namespace as136::textio

namespace as136 {

// The initial partition of the run: engine::round_robin_partition, then the report's "*I0"
// record and one record per cluster with its initial size and centre.
void initial_partition(engine::Workspace& ws, const float* points, textio::Unit& report);

}  // namespace as136
