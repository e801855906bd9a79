#include "engine/kmeans.h"

namespace as136 {

void kmeans_cluster(const float*, int32_t, int32_t, float*, int32_t, int32_t*, int32_t*, int32_t*,
                    float*, float*, int32_t*, float*, int32_t*, int32_t*, int32_t, float*,
                    int32_t& ifault) {
  ifault = 3;
}

}  // namespace as136
