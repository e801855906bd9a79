#include "driver/initial_partition.h"

namespace as136 {

void compute_initial_partition(const float*, int32_t, int32_t, float*, int32_t, int32_t*,
                               int32_t*) {}

}  // namespace as136
