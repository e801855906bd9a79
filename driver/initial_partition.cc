#include "driver/initial_partition.h"

#include <algorithm>
#include <cstddef>

#include "driver/report_record.h"
#include "engine/kmeans.h"

namespace as136 {

void compute_initial_partition(const float* points, int32_t m, int32_t n, float* C, int32_t k,
                               int32_t* IC1, int32_t* NC) {
  const size_t point_count = static_cast<size_t>(std::max(m, 0));
  const size_t coordinates = static_cast<size_t>(std::max(n, 0));

  // No cluster to deal to: every point is left without one.
  if (k < 1) {
    std::fill_n(IC1, point_count, 0);
    return;
  }
  const size_t clusters = static_cast<size_t>(k);

  // 1. Round robin: point 1 to cluster 1, point k to cluster k, point k + 1 to cluster 1 ...
  for (size_t i = 0; i < point_count; ++i) IC1[i] = static_cast<int32_t>(i % clusters + 1);

  // 2. Clear the counts and sums.
  for (size_t l = 0; l < clusters; ++l) {
    NC[l] = 0;
    for (size_t j = 0; j < coordinates; ++j) C[matrix_index(l, j, clusters, coordinates)] = 0.0f;
  }

  // 3. Count and sum, in increasing point order.
  for (size_t i = 0; i < point_count; ++i) {
    const size_t l = static_cast<size_t>(IC1[i] - 1);
    NC[l] += 1;
    for (size_t j = 0; j < coordinates; ++j) {
      float& c = C[matrix_index(l, j, clusters, coordinates)];
      c = static_cast<float>(
          static_cast<double>(c) +
          static_cast<double>(points[matrix_index(i, j, point_count, coordinates)]));
    }
  }

  // 4. Divide. An empty cluster divides 0 by 0 here, at run time, and keeps the NaN.
  for (size_t j = 0; j < coordinates; ++j) {
    for (size_t l = 0; l < clusters; ++l) {
      float& c = C[matrix_index(l, j, clusters, coordinates)];
      c = static_cast<float>(static_cast<double>(c) / static_cast<double>(NC[l]));
    }
  }
}

void initial_partition(const float* points, int32_t m, int32_t n, float* C, int32_t k,
                       int32_t* IC1, int32_t* NC, textio::Unit& report) {
  compute_initial_partition(points, m, n, C, k, IC1, NC);
  ReportRecord(report).text("*I0 NC and init C");
  const size_t clusters = k > 0 ? static_cast<size_t>(k) : 0;
  const size_t columns = n > 0 ? static_cast<size_t>(n) : 0;
  for (size_t l = 0; l < clusters; ++l) {
    ReportRecord(report).integer(NC[l]).centre(C, clusters, columns, l);
  }
}

}  // namespace as136
