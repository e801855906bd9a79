// The initial partition: points dealt out to the clusters in turn, cluster means as centres.
//
// Same layout as the engine (engine/kmeans.h): `points` m x n and `C` k x n, column by column,
// with leading dimensions m and k. Sums are single-precision running sums in increasing point
// order, each addition done in double precision and rounded when stored; each mean is one
// double-precision division rounded when stored. Nothing is allocated. The computation is kept apart
// from the report records that show its result, so that it can be tested on its own.
#pragma once

#include <cstdint>

namespace as136 {

// Deals point i (1-based) to cluster ((i - 1) mod k) + 1, storing that number in IC1, counts the
// points of each cluster into NC and leaves the cluster means in C (k x n, leading dimension k).
// A cluster without points (k > m, m = 0 included) gets 0/0 in every coordinate, the default
// quiet NaN of the arithmetic (bit pattern 0xFFC00000 on x86-64). With n <= 0 only IC1 and NC
// are written. With k < 1 every IC1 is set to 0 and NC and C are untouched.
// REQUIRES: IC1 holds m entries; when k >= 1, NC holds k entries and C k * n values.
void compute_initial_partition(const float* points, int32_t m, int32_t n, float* C, int32_t k,
                               int32_t* IC1, int32_t* NC);

}  // namespace as136

namespace as136::textio {
struct Unit;
}  // namespace as136::textio

namespace as136 {

// The initial partition of the run: compute_initial_partition, then the report's "*I0" record
// and one record per cluster with its initial size and centre.
void initial_partition(const float* points, int32_t m, int32_t n, float* C, int32_t k,
                       int32_t* IC1, int32_t* NC, textio::Unit& report);

}  // namespace as136
