// The program's initial partition: points dealt out to the clusters in turn, the cluster means
// as the initial centres of kmeans_cluster (engine/kmeans.h).
//
// Points are laid out as the engine takes them (engine/workspace.h): m x n, one point after
// another. Sums are single-precision running sums in increasing point order, each addition done
// in double precision and rounded when stored; each mean is one double-precision division
// rounded when stored (sum_centres and divide_centre).
#pragma once

#include "engine/workspace.h"

namespace as136::engine {

// Deals point i (1-based) to cluster ((i - 1) mod k) + 1, storing that number in ws.IC1, counts
// the points of each cluster into ws.NC and leaves the cluster means as ws's centres. A cluster
// without points (k > m, m = 0 included) gets 0/0 in every coordinate, the default quiet NaN of
// the arithmetic (bit pattern 0xFFC00000 on x86-64). With n <= 0 only IC1 and NC are written.
// With k < 1 every IC1 is set to 0 and nothing else is written.
void round_robin_partition(Workspace& ws, const float* points);

}  // namespace as136::engine
