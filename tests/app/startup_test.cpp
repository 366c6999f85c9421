/*
 * Checks, without starting a server, how the listening address is chosen, which texts count as a
 * connection setting and which origins are allowed. Most cases sit in tables beside their expected
 * result, and a refused setting comes back as an empty optional.
 */
#include <gtest/gtest.h>

#include "app/cors.h"
#include "app/startup.h"

using namespace corvane;

TEST(BindAddress, Resolution) {
    // A bind address wins over a port, and blank text counts as unset. The bytes e2 80 83 are an
    // em space in UTF-8, so trimming reaches beyond ASCII.
    struct Case {
        std::optional<std::string> bind, port;
        std::string expected;
    } cases[] = {
        {std::nullopt, std::nullopt, "127.0.0.1:26170"},
        {std::nullopt, std::string("  8080  "), "127.0.0.1:8080"},
        {std::string("0.0.0.0:9000"), std::string("8080"), "0.0.0.0:9000"},
        {std::string(" \t "), std::string("81"), "127.0.0.1:81"},
        {std::string("\xe2\x80\x83localhost:7\xe2\x80\x83"), std::nullopt, "localhost:7"},
        {std::nullopt, std::string("   "), "127.0.0.1:26170"},
    };
    for (const auto& c : cases) EXPECT_EQ(resolve_bind_address(c.bind, c.port), c.expected);
}

TEST(ConnectionSettings, OnlyWholeNumbersWithinTheBoundCount) {
    struct Case {
        const char* text;
        std::optional<std::uint64_t> value;
    } cases[] = {
        {"30", 30},       {" 7\t", 7},  {"86400", 86400}, {"86401", std::nullopt}, {"0", std::nullopt},
        {"-1", std::nullopt}, {"+5", std::nullopt}, {"1.5", std::nullopt}, {"5s", std::nullopt},
        {"", std::nullopt}, {"99999999999999999999999", std::nullopt},
    };
    // 86401 is one past the bound; the longest number would overflow 64 bits and must be refused,
    // not wrapped.
    for (const auto& c : cases) EXPECT_EQ(connection_setting_value(c.text, 86400), c.value) << c.text;
}

TEST(Cors, ListedOriginsCompareByLengthAndAsciiCase) {
    std::vector<std::string> allowed = {"https://App.Example"};
    EXPECT_TRUE(origin_allowed("https://app.example", allowed));
    EXPECT_FALSE(origin_allowed("https://app.example/", allowed));
    EXPECT_FALSE(origin_allowed("tauri://localhost", allowed));
    EXPECT_TRUE(origin_allowed("http://[::1]", allowed));
    EXPECT_TRUE(origin_allowed("  http://LOCALHOST  ", allowed));
}
