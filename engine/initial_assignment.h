// The start of a run (engine/kmeans.h): every point to its nearest and second-nearest initial
// centre, then the clusters so formed made ready for the stages.
#pragma once

#include <cstdint>

#include "engine/workspace.h"

namespace as136::engine {

struct Kernels;

// Every point to its nearest and second-nearest centre, into IC1 and IC2. The distances to
// clusters 1 and 2 are compared as floats (each rounded to single precision); then, cluster by
// cluster, a distance below the second one (engine/distances.h: abandoned once a partial sum
// reaches it) makes that cluster the nearest, the nearest moving to second, when it is below
// the best one too, else the second. Among equal distances the lower cluster number wins, and
// a cluster at exactly the second distance leaves the second cluster alone. A large run gives
// the second half of its points to a second thread (port/second_thread.h), joined before the
// call returns; each point's clusters are the same either way.
// REQUIRES: k >= 2, the initial centres set in ws.
void initial_assignment(Workspace& ws, const float* points, const Kernels& kernels);

// The clusters IC1 gives, made ready for the first optimal-transfer pass: their sizes (NC),
// their means as centres (sum_centres, then divide_centre cluster by cluster), their factors,
// updated_in_quick 1 and last_update_step -1 (every cluster counts as just updated, so the
// first pass computes every removal cost). Returns false, at the first empty cluster, leaving
// the clusters before it their means and it and the later ones their undivided sums (zeros for
// the empty one); their factors and step entries unwritten.
bool set_up_clusters(Workspace& ws, const float* points);

}  // namespace as136::engine
