// Corners of the dynamics core found by review: unsafe sizes and validation order.
#include <gtest/gtest.h>

#include <new>

#include "dynamics/coupling.hpp"

namespace velk {
namespace {

TEST(AuditDynamics, MatrixBuildersRefuseSizesWhoseSquareOverflows) {
  // n*n wraps to 0 for n = 2^32: the builders must not write into a short buffer.
  const std::size_t n = std::size_t{1} << 32;
  EXPECT_THROW((void)build_all_to_all(n, 1.0), std::bad_alloc);
  EXPECT_THROW((void)build_ring(n, 2, 1.0), std::bad_alloc);
  // The parameter check still comes first.
  auto bad = build_ring(n, 3, 1.0);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "invalid topology parameter `k_ring` = 3 for n = 4294967296");
}

}  // namespace
}  // namespace velk
