/*
 * Runs the engine's partition first, because the report records then read the sizes and centres it
 * left in the workspace.
 */
#include "driver/initial_partition.h"

#include <cstddef>

#include "driver/report_record.h"
#include "engine/round_robin.h"

namespace as136 {

void initial_partition(engine::Workspace& ws, const float* points, textio::Unit& report) {
  engine::round_robin_partition(ws, points);
  ReportRecord(report).text("*I0 NC and init C");
  // A negative k counts as 0, since converted to size_t it would become a huge loop bound.
  const size_t clusters = ws.k() > 0 ? static_cast<size_t>(ws.k()) : 0;
  for (size_t l = 0; l < clusters; ++l) {
    ReportRecord(report).integer(ws.NC[l]).centre(ws, l);
  }
}

}  // namespace as136
