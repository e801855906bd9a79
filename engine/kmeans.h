// The Hartigan-Wong k-means method (Applied Statistics algorithm AS 136).
//
// Layout: `points` is the m x n point matrix stored column by column (coordinate j of point i,
// both 0-based here, at points[j * m + i]); `C` is the k x n centre matrix, likewise with
// leading dimension k. matrix_index() below is the one place that knows this. Cluster numbers
// stored in IC1 and IC2 are 1-based (1..k); the step numbers stored in last_update_step and
// live_until count points from 1 as well.
//
// Arithmetic: every real is stored in single precision; every operation on reals is one IEEE
// double-precision operation on values converted exactly from the stored floats or from integer
// counts, and a result is rounded to single precision only where it is stored into C,
// removal_factor, addition_factor, removal_cost or wss (and for the two distances that the
// initial assignment compares first). Distances are summed over the coordinates in increasing
// order, centres over the points in increasing order. A comparison with a NaN operand is false.
// The results are therefore bit-exact on every machine.
//
// The engine allocates nothing: the caller owns every array and sizes it from m, n and k.
// REQUIRES (all routines): m <= kMaxPoints, so that the step numbers m + i fit in 32 bits.
#pragma once

#include <cstddef>
#include <cstdint>

namespace as136 {

// The removal factor of a cluster of one point, whose only point never moves.
inline constexpr float kBig = 1.0e30f;

// Largest number of points for which the live-set bounds m + i fit in an int32_t.
inline constexpr int32_t kMaxPoints = (int32_t{1} << 30) - 1;

// Position of entry (row, col) of a rows x cols matrix stored column by column: coordinate col of
// point row in `points` (rows = m), or of the centre of cluster row + 1 in C (rows = k).
inline constexpr std::size_t matrix_index(std::size_t row, std::size_t col, std::size_t rows,
                                          std::size_t /*cols*/) {
  return col * rows + row;
}

// Divides the m points into k clusters starting from the k centres in C.
// REQUIRES: per-point arrays hold m entries, per-cluster arrays k entries, C k * n values.
// The work arrays need no initial contents. ifault on return:
//   0 converged: m optimal-transfer steps in a row moved no point, or k = 2 after the first
//     quick-transfer stage; IC1, IC2, NC, C (means) and wss are final.
//   1 a cluster was empty after the initial assignment: IC1, IC2 and NC of that assignment; in
//     C the clusters before the empty one hold their means, the empty one zeros, the later ones
//     their undivided coordinate sums; wss untouched.
//   2 iter <= 0, iter passes without convergence, or a quick-transfer stage that did not settle
//     within 100 * m visits; outputs as for 0.
//   3 k <= 1 or k >= m; nothing written.
void kmeans_cluster(const float* points, int32_t m, int32_t n, float* C, int32_t k,
                    int32_t* IC1, int32_t* IC2, int32_t* NC, float* removal_factor,
                    float* addition_factor, int32_t* last_update_step, float* removal_cost,
                    int32_t* updated_in_quick, int32_t* live_until, int32_t iter, float* wss,
                    int32_t& ifault);

// One optimal-transfer pass (or its leading part: it returns as soon as steps_without_transfer
// reaches m, skipping the end-of-pass updates of updated_in_quick and live_until).
// REQUIRES: every NC >= 1 with matching factors, IC1(i) != IC2(i), C the cluster means.
void optimal_transfer(const float* points, int32_t m, int32_t n, float* C, int32_t k,
                      int32_t* IC1, int32_t* IC2, int32_t* NC, float* removal_factor,
                      float* addition_factor, int32_t* last_update_step, float* removal_cost,
                      int32_t* updated_in_quick, int32_t* live_until,
                      int32_t& steps_without_transfer);

// The quick-transfer stage: sweeps the points against their second clusters until m
// consecutive visits make no transfer, and returns true. Returns false when it gave up after
// 100 * m visits without settling (only seen with overflowing or non-finite values).
// A transfer at visit s stores s + m in last_update_step of both clusters; should such stamps
// no longer fit in 32 bits, every entry is shifted down between two sweeps by the same amount
// (entries older than the current sweep become 0), which leaves every comparison unchanged.
// REQUIRES: as optimal_transfer, plus every updated_in_quick entry 0.
bool quick_transfer(const float* points, int32_t m, int32_t n, float* C, int32_t k,
                    int32_t* IC1, int32_t* IC2, int32_t* NC, float* removal_factor,
                    float* addition_factor, int32_t* last_update_step, float* removal_cost,
                    int32_t* updated_in_quick, int32_t& steps_without_transfer);

// quick_transfer with the largest stamp it may store given as stamp_limit (quick_transfer uses
// INT32_MAX); exposed so that tests can make the shift happen on small data.
// REQUIRES: stamp_limit >= 2 * m.
bool quick_transfer_with_stamp_limit(const float* points, int32_t m, int32_t n, float* C,
                                     int32_t k, int32_t* IC1, int32_t* IC2, int32_t* NC,
                                     float* removal_factor, float* addition_factor,
                                     int32_t* last_update_step, float* removal_cost,
                                     int32_t* updated_in_quick, int32_t& steps_without_transfer,
                                     int64_t stamp_limit);

}  // namespace as136
