#include "core/check.h"

#include <gtest/gtest.h>

namespace tivra::test {
namespace {

#if defined(TIVRA_CHECKS)
// The sanitizer builds, where the tests run, must stop on a broken invariant and name it.
TEST(Check, StopsOnABrokenInvariantAndNamesIt) {
    const int entries = 3;
    TIVRA_DCHECK(entries == 3);  // a holding invariant costs nothing but the test
    EXPECT_DEATH(TIVRA_DCHECK(entries == 4), "invariant failed: entries == 4");
}
#else
TEST(Check, IsNotEvaluatedWithoutChecks) {
    int evaluations = 0;
    TIVRA_DCHECK(++evaluations > 0);
    EXPECT_EQ(evaluations, 0);
}
#endif

}  // namespace
}  // namespace tivra::test
