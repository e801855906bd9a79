// The initial partition: points dealt out to the clusters in turn, cluster means as centres.
#pragma once

#include <cstdint>

namespace as136 {

// Deals point i (1-based) to cluster ((i - 1) mod k) + 1, storing that number in IC1, counts the
// points of each cluster into NC and leaves the cluster means in C (k x n, leading dimension k).
// Sums are single-precision running sums in increasing point order; a cluster without points
// gets 0/0, the default quiet NaN. With k < 1 every IC1 is set to 0 and NC and C are untouched.
void compute_initial_partition(const float* points, int32_t m, int32_t n, float* C, int32_t k,
                               int32_t* IC1, int32_t* NC);

}  // namespace as136

namespace as136 {

struct Unit;

// The initial partition of the run: compute_initial_partition, then the report's "*I0" record
// and one record per cluster with its initial size and centre.
void initial_partition(const float* points, int32_t m, int32_t n, float* C, int32_t k,
                       int32_t* IC1, int32_t* NC, Unit& report);

}  // namespace as136
