// Host names looked up on the resolver's threads while the loop polls its eventfd: every
// address of a name in order, a name that does not resolve, many lookups at once, and a
// resolver dropped with lookups still under way. The test's own hosts file says what resolves.
#include "gateway/resolver.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>

namespace {

using namespace std::chrono_literals;

void setHosts(const std::string& text) {
    const char* path = std::getenv("RFID_TEST_HOSTS");
    ASSERT_NE(path, nullptr);
    std::ofstream(path, std::ios::trunc) << text;
}

// Polls the resolver as the loop does until `count` answers have come, or a bound passes.
std::map<std::uint64_t, Resolver::Answer> answers(Resolver& resolver, std::size_t count) {
    std::map<std::uint64_t, Resolver::Answer> got;
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (got.size() < count && std::chrono::steady_clock::now() < deadline) {
        pollfd ready{resolver.pollFd(), POLLIN, 0};
        if (::poll(&ready, 1, 100) <= 0) continue;
        for (auto& answer : resolver.take()) got[answer.token] = std::move(answer);
    }
    return got;
}

TEST(Resolver, AnswersWakeTheLoopWithEveryAddressOrTheReason) {
    setHosts("::1 reader.test\n127.0.0.5 reader.test\n127.0.0.6 other.test\n");
    Resolver resolver;
    ASSERT_GE(resolver.pollFd(), 0);
    resolver.lookUp(7, "reader.test", 9601);
    resolver.lookUp(8, "nosuch.test", 9600);
    resolver.lookUp(9, "other.test", 9600);
    auto got = answers(resolver, 3);
    ASSERT_EQ(got.size(), 3u);

    std::vector<std::string> addresses;
    for (const auto& address : got[7].addresses) addresses.push_back(resolvedText(address));
    EXPECT_EQ(addresses, (std::vector<std::string>{"[::1]:9601", "127.0.0.5:9601"}));
    EXPECT_EQ(got[7].error, "");
    EXPECT_TRUE(got[8].addresses.empty());
    EXPECT_EQ(got[8].error, "Name or service not known");
    ASSERT_EQ(got[9].addresses.size(), 1u);
    EXPECT_EQ(resolvedHost(got[9].addresses[0]), "127.0.0.6");

    // The same name again sees the file as it is now.
    setHosts("127.0.0.9 reader.test\n");
    resolver.lookUp(10, "reader.test", 9600);
    got = answers(resolver, 1);
    ASSERT_EQ(got[10].addresses.size(), 1u);
    EXPECT_EQ(resolvedText(got[10].addresses[0]), "127.0.0.9:9600");
    // Nothing is left to take.
    pollfd ready{resolver.pollFd(), POLLIN, 0};
    EXPECT_EQ(::poll(&ready, 1, 0), 0);
}

TEST(Resolver, ManyLookupsAtOnceAreAllAnsweredAndAResolverDroppedMidwayEndsCleanly) {
    setHosts("127.0.0.1 reader.test\n");
    {
        Resolver resolver;
        for (std::uint64_t token = 0; token < 40; ++token) resolver.lookUp(token, "reader.test", 1);
        EXPECT_EQ(answers(resolver, 40).size(), 40u);
    }
    for (int round = 0; round < 20; ++round) {
        Resolver resolver;
        for (std::uint64_t token = 0; token < 8; ++token) resolver.lookUp(token, "reader.test", 1);
    }
}

TEST(Resolver, NumericAddressesNeedNoLookup) {
    ResolvedAddress address;
    ASSERT_TRUE(numericAddress("::1", 9600, address));
    EXPECT_EQ(resolvedText(address), "[::1]:9600");
    ASSERT_TRUE(numericAddress("127.0.0.2", 7, address));
    EXPECT_EQ(resolvedText(address), "127.0.0.2:7");
    EXPECT_FALSE(numericAddress("localhost", 9600, address));
}

}  // namespace
