#include <gtest/gtest.h>

#include "relay/relay.hpp"
#include "support/daemon.hpp"

namespace {

const std::string kToken = "0123456789abcdef0123456789abcdef";

TEST(RelayWebsocketUrl, MapsSchemeStripsSlashesAndTakesHostId) {
    struct Case {
        std::string base;
        std::string token;
        std::string url;
    } cases[] = {
        {"https://relay.example.com/", kToken, "wss://relay.example.com/v1/connect/0123456789abcdef?role=host"},
        {"http://127.0.0.1:8080///", kToken, "ws://127.0.0.1:8080/v1/connect/0123456789abcdef?role=host"},
        {"https://example.com/relay/base/", kToken, "wss://example.com/relay/base/v1/connect/0123456789abcdef?role=host"},
        {"wss://relay.example.com", kToken, "wss://relay.example.com/v1/connect/0123456789abcdef?role=host"},
        {"ws://10.0.0.1:9", kToken, "ws://10.0.0.1:9/v1/connect/0123456789abcdef?role=host"},
        // The scheme is compared as written: capitals are not converted.
        {"HTTPS://relay.example.com", kToken, "HTTPS://relay.example.com/v1/connect/0123456789abcdef?role=host"},
        {"Http://h", kToken, "Http://h/v1/connect/0123456789abcdef?role=host"},
        {"https://h", "abc", "wss://h/v1/connect/abc?role=host"},
        {"https://h", "", "wss://h/v1/connect/?role=host"},
        // Characters, not bytes: 16 of them, each two bytes here.
        {"https://h", "ééééééééééééééééxyz", "wss://h/v1/connect/éééééééééééééééé?role=host"},
        {"  \t\nhttps://h/ \r\n", kToken, "wss://h/v1/connect/0123456789abcdef?role=host"},
        {"\u00a0https://h\u2003", kToken, "wss://h/v1/connect/0123456789abcdef?role=host"},
        // Slashes inside white space are stripped only after trimming.
        {"https://h/ /", kToken, "wss://h/ /v1/connect/0123456789abcdef?role=host"},
        {"relay.example.com", kToken, "relay.example.com/v1/connect/0123456789abcdef?role=host"},
        {"", kToken, "/v1/connect/0123456789abcdef?role=host"},
    };
    for (const auto& c : cases) EXPECT_EQ(relay::websocket_url(c.base, c.token), c.url) << c.base;
}

TEST(RelayBaseUrl, FallsBackToBuiltInWhenFileGivesNothing) {
    support::TempDir dir;
    auto file = dir.path() / "relay-url";
    const std::string builtin(relay::kBuiltinBaseUrl);
    EXPECT_EQ(relay::base_url(file), builtin) << "missing file";
    struct Case {
        std::string content;
        std::string base;
    } cases[] = {
        {"", builtin},
        {" \n\r\n\t ", builtin},
        {"http://127.0.0.1:9\xff", builtin},  // not UTF-8
        {"\n  http://127.0.0.1:9/  \n", "http://127.0.0.1:9/"},
        {"ws://[::1]:4000", "ws://[::1]:4000"},
    };
    for (const auto& c : cases) {
        support::write_file(file, c.content);
        EXPECT_EQ(relay::base_url(file), c.base) << c.content;
    }
    std::filesystem::remove(file);
    std::filesystem::create_directory(file);  // unreadable as a file
    EXPECT_EQ(relay::base_url(file), builtin) << "directory";
}

TEST(RelayConfigPath, IsUnderKestrinInHome) {
    auto path = relay::config_path("relay-url");
    ASSERT_TRUE(path);
    EXPECT_EQ(path->filename(), "relay-url");
    EXPECT_EQ(path->parent_path().filename(), ".kestrin");
}

}  // namespace
