/*
 * Checks Result and Status: a default Status is a success, a Failure keeps its code and message
 * when passed on to another result type, move-only values are held and moved out, and reading the
 * alternative not held throws std::bad_variant_access. find_page and pass_on give a failing or
 * succeeding lookup for the tests to chain.
 */
#include "core/result.h"

#include <gtest/gtest.h>

#include <memory>

namespace tivra {
namespace {

Result<uint64_t> find_page(bool present) {
    if (!present) return Failure(Error{ErrorCode::NotFound, "Key not found"});
    return uint64_t{42};
}

Status pass_on(bool present) {
    auto page = find_page(present);
    // The error is wrapped again in Failure so that it converts to this function's Status.
    if (!page) return Failure(page.error());
    // Empty braces give a successful Status.
    return {};
}

TEST(Result, DefaultStatusIsSuccess) {
    Status s;
    EXPECT_TRUE(s);
    EXPECT_TRUE(s.has_value());
    EXPECT_EQ(s.error().code, ErrorCode::Ok);
    EXPECT_EQ(s.error().message, "");
}

TEST(Result, FailureCarriesCodeAndMessageThroughOtherResultTypes) {
    auto r = find_page(false);
    EXPECT_FALSE(r);
    EXPECT_EQ(r.error().code, ErrorCode::NotFound);
    EXPECT_EQ(r.error().message, "Key not found");

    Status s = pass_on(false);
    EXPECT_FALSE(s);
    EXPECT_EQ(s.error().code, ErrorCode::NotFound);
    EXPECT_EQ(s.error().message, "Key not found");
    EXPECT_TRUE(pass_on(true));
}

TEST(Result, HoldsMoveOnlyValuesAndHandsThemOver) {
    Result<std::unique_ptr<int>> r(std::make_unique<int>(7));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(**r, 7);
    // Calling value() on the moved r lets the unique_ptr be taken out, since it cannot be copied.
    std::unique_ptr<int> taken = std::move(r).value();
    EXPECT_EQ(*taken, 7);

    Result<std::unique_ptr<int>> other(Failure(Error{ErrorCode::IoError, "ReadFile failed"}));
    // Assigning a value over a failed Result replaces the error it held.
    other = Result<std::unique_ptr<int>>(std::make_unique<int>(9));
    ASSERT_TRUE(other);
    EXPECT_EQ(**other, 9);
}

TEST(Result, TakingTheWrongAlternativeThrowsInsteadOfReadingGarbage) {
    auto r = find_page(false);
    // The (void) cast drops the result, so only the throw is checked.
    EXPECT_THROW((void)r.value(), std::bad_variant_access);
    auto ok = find_page(true);
    EXPECT_EQ(*ok, 42u);
    EXPECT_THROW((void)ok.error(), std::bad_variant_access);
}

}  // namespace
}  // namespace tivra
