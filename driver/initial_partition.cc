#include "driver/initial_partition.h"

#include <algorithm>
#include <cstddef>

#include "driver/report_record.h"
#include "engine/kmeans.h"

namespace as136 {

void compute_initial_partition(engine::Workspace& ws, const float* points) {
  // No cluster to deal to: every point is left without one.
  if (ws.k() < 1) {
    std::fill(ws.IC1.begin(), ws.IC1.end(), 0);
    return;
  }
  const size_t clusters = static_cast<size_t>(ws.k());

  // Round robin: point 1 to cluster 1, point k to cluster k, point k + 1 to cluster 1 ...
  for (size_t i = 0; i < ws.IC1.size(); ++i) ws.IC1[i] = static_cast<int32_t>(i % clusters + 1);

  // Count and sum in increasing point order, then divide. An empty cluster divides 0 by 0 here,
  // at run time, and keeps the NaN.
  engine::sum_centres(ws, points);
  for (size_t l = 0; l < clusters; ++l) engine::divide_centre(ws, l);
}

void initial_partition(engine::Workspace& ws, const float* points, textio::Unit& report) {
  compute_initial_partition(ws, points);
  ReportRecord(report).text("*I0 NC and init C");
  const size_t clusters = ws.k() > 0 ? static_cast<size_t>(ws.k()) : 0;
  for (size_t l = 0; l < clusters; ++l) {
    ReportRecord(report).integer(ws.NC[l]).centre(ws, l);
  }
}

}  // namespace as136
