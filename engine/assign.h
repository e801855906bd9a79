// Points measured against a finished set of centres: the nearest centre of each point, the
// distances to every centre, and the sums of squares of a given assignment. These serve callers
// that place new points once a clustering is made (the Python package's predict, transform and
// score) and that report on a clustering (its total sum of squares in double precision).
//
// Distances are the engine's S(x, l) (engine/distances.h): summed over the coordinates in
// increasing order, each term and each partial sum one IEEE double operation. Points are laid
// out as the engine takes them: one point after another, n values each.
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/distances.h"
#include "engine/kernels/kernels.h"
#include "engine/kmeans.h"

namespace as136::engine {

// k x n centres (centre l's n coordinates together) copied into the layouts the distance
// kernels read, measured against with the given kernels (the best ones this processor runs
// unless a test gives others: every table gives the same bits). Made once, then only read:
// several threads may measure against it at once.
class FixedCentres {
 public:
  // REQUIRES: k >= 1, n >= 0; rows holds k * n values.
  FixedCentres(const float* rows, int32_t k, int32_t n, const Kernels& kernels = best_kernels());
  FixedCentres(const FixedCentres&) = delete;
  FixedCentres& operator=(const FixedCentres&) = delete;

  std::size_t k() const { return static_cast<std::size_t>(ws_.k()); }
  std::size_t n() const { return static_cast<std::size_t>(ws_.n()); }
  // Entries of scratch that the *_scratch functions below need: one per centre lane.
  std::size_t lanes() const { return ws_.stride(); }
  const Centres& view() const { return view_; }
  const Kernels& kernels() const { return *kernels_; }

 private:
  Workspace ws_;  // no points: only its centres and their copies are used
  Centres view_;
  const Kernels* kernels_;
};

// For each of the `count` points: labels[i] the nearest centre, counted from 0 (the lowest
// number among equal distances; a NaN distance, which only overflowing values give, is taken
// as np.argmin takes it: the first one wins), and, when `nearest` is not null, nearest[i] the
// squared distance to it. `scratch` holds c.lanes() entries.
void nearest_centres(const FixedCentres& c, const float* points, std::size_t count,
                     int64_t* labels, double* nearest, double* scratch);

// out[i * k + l] = S(point i, centre l) for each of the `count` points. `scratch` holds
// c.lanes() entries.
void squared_distances(const FixedCentres& c, const float* points, std::size_t count,
                       double* out, double* scratch);

// The sum over the points, in increasing order, of S(point i, centre IC1[i] - 1), in double
// precision: the total within-cluster sum of squares of the assignment IC1 (cluster numbers
// 1..k) without any rounding to single precision.
// REQUIRES: centres holds k x n values; every IC1 entry in 1..k.
double total_squared_distance(const float* points, std::size_t m, std::size_t n,
                              const int32_t* IC1, const float* centres);

// The within-cluster sums of squares of the assignment IC1 by the engine's rule (as
// kmeans_cluster forms ws.wss): coordinate after coordinate, each over the points in increasing
// order, every addition done in double precision and rounded to single precision when stored.
// wss holds k entries, all set here.
// REQUIRES: as total_squared_distance.
void within_sums_of_squares(const float* points, std::size_t m, std::size_t n, std::size_t k,
                            const int32_t* IC1, const float* centres, float* wss);

}  // namespace as136::engine
