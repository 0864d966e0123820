// Runs in its own process (one test per process), so the fixed tables are built here
// for the first time, by two threads at once.
#include <gtest/gtest.h>

#include <thread>

#include "knowledge/inflate.h"
#include "tests/knowledge/deflate_helpers.h"

namespace tivra {
namespace {

TEST(InflateThreads, TwoThreadsDecodingTheirFirstFixedBlocksBothSucceed) {
    const testing::Bytes hello = testing::from_hex("f348cdc9c90700");
    std::string results[2];
    std::thread a([&] { results[0] = testing::to_string(inflate_raw(hello.data(), hello.size(), 5)); });
    std::thread b([&] { results[1] = testing::to_string(inflate_raw(hello.data(), hello.size(), 5)); });
    a.join();
    b.join();
    EXPECT_EQ(results[0], "Hello");
    EXPECT_EQ(results[1], "Hello");
}

}  // namespace
}  // namespace tivra
