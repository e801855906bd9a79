/*
 * Measures points against centres that stay put. The nearest-centre and all-distances queries run
 * a kernel over the copies inside a FixedCentres, one point at a time through the caller's
 * scratch, so threads sharing the centres each need their own. The two sums of squares use no
 * kernel and read plain centre rows through a 1-based assignment.
 */
#include "engine/assign.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>

namespace as136::engine {

using std::size_t;

FixedCentres::FixedCentres(const float* rows, int32_t k, int32_t n, const Kernels& kernels)
    : ws_(0, n, k), kernels_(&kernels) {
  ws_.set_centres(rows);
  ws_.refresh_copies();
  // The view holds pointers into ws_, not values, so it must come from the member itself.
  view_ = centres_of(ws_);
}

void nearest_centres(const FixedCentres& c, const float* points, size_t count, int64_t* labels,
                     double* nearest, double* scratch) {
  const size_t k = c.k(), n = c.n();
  for (size_t i = 0; i < count; ++i) {
    c.kernels().all_distances(points + i * n, c.view(), scratch);
    size_t best = 0;
    double lowest = std::numeric_limits<double>::infinity();
    for (size_t l = 0; l < k; ++l) {
      const double s = scratch[l];
      if (s < lowest) {
        best = l;
        lowest = s;
      } else if (std::isnan(s)) {
        // NaN fails every comparison, so it needs its own branch; stopping here keeps a later
        // finite distance from replacing it.
        best = l;
        lowest = s;
        break;
      }
    }
    labels[i] = static_cast<int64_t>(best);
    if (nearest != nullptr) nearest[i] = scratch[best];
  }
}

void squared_distances(const FixedCentres& c, const float* points, size_t count, double* out,
                       double* scratch) {
  const size_t k = c.k(), n = c.n();
  for (size_t i = 0; i < count; ++i) {
    c.kernels().all_distances(points + i * n, c.view(), scratch);
    // Entries of scratch past the first k are lane padding, not centres.
    std::copy_n(scratch, k, out + i * k);
  }
}

double total_squared_distance(const float* points, size_t m, size_t n, const int32_t* IC1,
                              const float* centres) {
  double total = 0.0;
  for (size_t i = 0; i < m; ++i) {
    const float* x = points + i * n;
    const float* centre = centres + static_cast<size_t>(IC1[i] - 1) * n;
    double sum = 0.0;
    for (size_t j = 0; j < n; ++j) {
      const double d = static_cast<double>(x[j]) - static_cast<double>(centre[j]);
      sum += d * d;
    }
    total += sum;
  }
  return total;
}

void within_sums_of_squares(const float* points, size_t m, size_t n, size_t k,
                            const int32_t* IC1, const float* centres, float* wss) {
  std::fill_n(wss, k, 0.0f);
  for (size_t j = 0; j < n; ++j) {
    for (size_t i = 0; i < m; ++i) {
      const size_t l = static_cast<size_t>(IC1[i] - 1);
      const double d =
          static_cast<double>(points[i * n + j]) - static_cast<double>(centres[l * n + j]);
      // Rounding at each store makes the loop order matter: at 16777216, adding 1 leaves the sum
      // unchanged.
      wss[l] = static_cast<float>(static_cast<double>(wss[l]) + d * d);
    }
  }
}

}  // namespace as136::engine
