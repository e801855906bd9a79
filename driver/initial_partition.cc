#include "driver/initial_partition.h"

namespace as136 {

void compute_initial_partition(const float*, int32_t, int32_t, float*, int32_t, int32_t*,
                               int32_t*) {}

}  // namespace as136

#include "driver/report_record.h"

namespace as136 {

void initial_partition(const float* points, int32_t m, int32_t n, float* C, int32_t k,
                       int32_t* IC1, int32_t* NC, Unit& report) {
  compute_initial_partition(points, m, n, C, k, IC1, NC);
  ReportRecord(report).text("*I0 NC and init C");
  const size_t clusters = k > 0 ? static_cast<size_t>(k) : 0;
  const size_t columns = n > 0 ? static_cast<size_t>(n) : 0;
  for (size_t l = 0; l < clusters; ++l) {
    ReportRecord(report).integer(NC[l]).centre(C, clusters, columns, l);
  }
}

}  // namespace as136
