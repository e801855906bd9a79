// The end of a run (engine/kmeans.h): the clusters' centres and sums of squares formed afresh
// from the final assignment.
#pragma once

#include "engine/workspace.h"

namespace as136::engine {

// Sizes and centres from IC1 (sum_centres, then divide_centre for every cluster), and, when the
// workspace forms them, the within-cluster sums of squares: coordinate by coordinate, each
// coordinate over the points in increasing order, S terms (double(x) - double(centre))^2
// added in double precision and rounded to single precision at each addition. wss is all zero
// when the workspace leaves them out.
// REQUIRES: every IC1 entry in 1..k.
void final_clusters(Workspace& ws, const float* points);

}  // namespace as136::engine
