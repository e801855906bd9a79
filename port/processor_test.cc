#include "port/processor.h"

#include <gtest/gtest.h>

namespace as136::port {
namespace {

TEST(ProcessorFeatures, AskedOnceAndConsistent) {
  const ProcessorFeatures& features = processor_features();
  // One answer for the whole run: the same object every time.
  EXPECT_EQ(&features, &processor_features());
#if defined(__x86_64__)
  // Every x86-64 processor has SSE2; AVX2 comes only after it.
  EXPECT_TRUE(features.sse2);
#endif
  if (features.avx2) {
    EXPECT_TRUE(features.sse2);
  }
#if !defined(__x86_64__) && !defined(__i386__)
  EXPECT_FALSE(features.sse2);
  EXPECT_FALSE(features.avx2);
#endif
}

}  // namespace
}  // namespace as136::port
