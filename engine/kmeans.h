// The Hartigan-Wong k-means method (Applied Statistics algorithm AS 136).
//
// Layout: `points` is the m x n point matrix stored column by column (coordinate j of point i,
// both 0-based here, at points[j * m + i]); `C` is the k x n centre matrix, likewise with
// leading dimension k. Cluster numbers stored in IC1 and IC2 are 1-based (1..k).
//
// Arithmetic: every real is stored in single precision; every operation on reals is one IEEE
// double-precision operation, and a result is rounded to single precision only where it is
// stored into C, removal_factor, addition_factor, removal_cost or wss. Distances are summed over
// the coordinates in increasing order. The results are therefore bit-exact on every machine.
//
// The engine allocates nothing: the caller owns every array and sizes it from m, n and k.
#pragma once

#include <cstdint>

namespace as136 {

// The removal factor of a cluster of one point, whose only point never moves.
inline constexpr float kBig = 1.0e30f;

// Divides the m points into k clusters starting from the k centres in C.
// REQUIRES: per-point arrays hold m entries, per-cluster arrays k entries, C k * n values.
// ifault on return: 0 converged, 1 a cluster was empty after the initial assignment,
// 2 iteration limit reached, 3 k <= 1 or k >= m (nothing else written).
void kmeans_cluster(const float* points, int32_t m, int32_t n, float* C, int32_t k,
                    int32_t* IC1, int32_t* IC2, int32_t* NC, float* removal_factor,
                    float* addition_factor, int32_t* last_update_step, float* removal_cost,
                    int32_t* updated_in_quick, int32_t* live_until, int32_t iter, float* wss,
                    int32_t& ifault);

// One optimal-transfer pass (or its leading part, when steps_without_transfer reaches m).
void optimal_transfer(const float* points, int32_t m, int32_t n, float* C, int32_t k,
                      int32_t* IC1, int32_t* IC2, int32_t* NC, float* removal_factor,
                      float* addition_factor, int32_t* last_update_step, float* removal_cost,
                      int32_t* updated_in_quick, int32_t* live_until,
                      int32_t& steps_without_transfer);

// The quick-transfer stage: sweeps the points against their second clusters until m
// consecutive visits make no transfer. Returns false when it gave up after 100 * m visits
// without settling (only possible with overflowing or non-finite values).
bool quick_transfer(const float* points, int32_t m, int32_t n, float* C, int32_t k,
                    int32_t* IC1, int32_t* IC2, int32_t* NC, float* removal_factor,
                    float* addition_factor, int32_t* last_update_step, float* removal_cost,
                    int32_t* updated_in_quick, int32_t& steps_without_transfer);

}  // namespace as136
