// The initial partition: points dealt out to the clusters in turn, cluster means as centres.
//
// Points are laid out as the engine takes them (engine/kmeans.h): m x n, one point after
// another. Sums are single-precision running sums in increasing point order, each addition done
// in double precision and rounded when stored; each mean is one double-precision division
// rounded when stored (engine::sum_centres and engine::divide_centre). The computation is kept
// apart from the report records that show its result, so that it can be tested on its own.
#pragma once

#include <cstdint>

#include "engine/kmeans.h"

namespace as136 {

// Deals point i (1-based) to cluster ((i - 1) mod k) + 1, storing that number in ws.IC1, counts
// the points of each cluster into ws.NC and leaves the cluster means as ws's centres. A cluster
// without points (k > m, m = 0 included) gets 0/0 in every coordinate, the default quiet NaN of
// the arithmetic (bit pattern 0xFFC00000 on x86-64). With n <= 0 only IC1 and NC are written.
// With k < 1 every IC1 is set to 0 and nothing else is written.
void compute_initial_partition(engine::Workspace& ws, const float* points);

}  // namespace as136

namespace as136::textio {
struct Unit;
}  // namespace as136::textio

namespace as136 {

// The initial partition of the run: compute_initial_partition, then the report's "*I0" record
// and one record per cluster with its initial size and centre.
void initial_partition(engine::Workspace& ws, const float* points, textio::Unit& report);

}  // namespace as136
