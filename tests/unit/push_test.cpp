#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "push/crypto.hpp"
#include "push/notice.hpp"
#include "push/subscriptions.hpp"

namespace {

std::string b64(const char* text) { return push::from_base64url(text).value(); }

// The worked example of Web Push message encryption: a fixed sender key and salt give one body.
TEST(PushEncryption, MatchesThePublishedExample) {
    auto sender = push::key_pair(b64("yfWPiYE-n46HLnH0KqZOF1fJJU3MYrct3AELtAQ-oRw"),
                                 b64("BP4z9KsN6nGRTbVYI_c7VJSPQTBtkgcy27mlmlMoZIIgDll6e3vCYLocInmYWAmS6TlzAC8wEqKK6PBru3jl7A8"));
    ASSERT_TRUE(sender) << sender.error().message;
    auto body = push::encrypt(
        "When I grow up, I want to be a watermelon",
        b64("BCVxsr7N_eNgVRqvHtD0zTZsEc6-VV-JvLexhqUzORcxaOzi6-AYWXvTBHm4bjyPjs7Vd8pZGH6SRpkNtoIAiw4"),
        b64("BTBZMqHH6r4Tts7J_aSIgg"), sender->get(), b64("DGv6ra1nlYgDCS1FRnbzlw"));
    ASSERT_TRUE(body) << body.error().message;
    EXPECT_EQ(push::base64url(*body),
              "DGv6ra1nlYgDCS1FRnbzlwAAEABBBP4z9KsN6nGRTbVYI_c7VJSPQTBtkgcy27mlmlMoZIIgDll6e3vCYLocInmYWAmS6TlzAC8wEqKK"
              "6PBru3jl7A_yl95bQpu6cVPTpK4Mqgkf1CXztLVBSt2Ks3oZwbuwXPXLWyouBWLVWGNWQexSgSxsj_Qulcy4a-fN");

    // Without a fixed key and salt, each message has its own, and one record is the most there is.
    std::string ua = b64("BCVxsr7N_eNgVRqvHtD0zTZsEc6-VV-JvLexhqUzORcxaOzi6-AYWXvTBHm4bjyPjs7Vd8pZGH6SRpkNtoIAiw4");
    std::string auth = b64("BTBZMqHH6r4Tts7J_aSIgg");
    auto a = push::encrypt("x", ua, auth), b = push::encrypt("x", ua, auth);
    ASSERT_TRUE(a && b);
    EXPECT_NE(a->substr(0, push::kHeaderSize), b->substr(0, push::kHeaderSize));
    EXPECT_TRUE(push::encrypt(std::string(push::kMaxPlaintext, 'a'), ua, auth));
    EXPECT_FALSE(push::encrypt(std::string(push::kMaxPlaintext + 1, 'a'), ua, auth));
}

TEST(PushSubscriptions, ChecksWhatTheBrowserSends) {
    const std::string p256dh = "BCVxsr7N_eNgVRqvHtD0zTZsEc6-VV-JvLexhqUzORcxaOzi6-AYWXvTBHm4bjyPjs7Vd8pZGH6SRpkNtoIAiw4";
    // The same point with its last coordinate byte changed is off the curve.
    std::string off_curve = p256dh;
    off_curve[off_curve.size() - 2] = off_curve[off_curve.size() - 2] == 'w' ? 'x' : 'w';
    struct Case {
        const char* what;
        nlohmann::json body;
        const char* error;  // a part of the message; null: accepted
    } cases[] = {
        {"a browser's subscription", {{"endpoint", "https://push.example.net/s/1"}, {"keys", {{"p256dh", p256dh}, {"auth", "BTBZMqHH6r4Tts7J_aSIgg"}}}}, nullptr},
        {"padded standard base64 keys", {{"endpoint", "https://push.example.net/s/1"}, {"keys", {{"p256dh", "BCVxsr7N/eNgVRqvHtD0zTZsEc6+VV+JvLexhqUzORcxaOzi6+AYWXvTBHm4bjyPjs7Vd8pZGH6SRpkNtoIAiw4="}, {"auth", "BTBZMqHH6r4Tts7J/aSIgg=="}}}}, nullptr},
        {"a loopback push service", {{"endpoint", "http://127.0.0.1:9/s"}, {"keys", {{"p256dh", p256dh}, {"auth", "BTBZMqHH6r4Tts7J_aSIgg"}}}}, nullptr},
        {"an IPv6 loopback push service", {{"endpoint", "http://[::1]:9/s"}, {"keys", {{"p256dh", p256dh}, {"auth", "BTBZMqHH6r4Tts7J_aSIgg"}}}}, nullptr},
        {"plain http elsewhere", {{"endpoint", "http://push.example.net/s"}, {"keys", {{"p256dh", p256dh}, {"auth", "BTBZMqHH6r4Tts7J_aSIgg"}}}}, "https://"},
        {"another scheme", {{"endpoint", "ftp://push.example.net/s"}, {"keys", {{"p256dh", p256dh}, {"auth", "BTBZMqHH6r4Tts7J_aSIgg"}}}}, "https://"},
        {"no endpoint", {{"keys", {{"p256dh", p256dh}, {"auth", "BTBZMqHH6r4Tts7J_aSIgg"}}}}, "endpoint"},
        {"no keys", {{"endpoint", "https://push.example.net/s"}}, "keys"},
        {"a point off the curve", {{"endpoint", "https://push.example.net/s"}, {"keys", {{"p256dh", off_curve}, {"auth", "BTBZMqHH6r4Tts7J_aSIgg"}}}}, "P-256"},
        {"a compressed point", {{"endpoint", "https://push.example.net/s"}, {"keys", {{"p256dh", push::base64url(b64(p256dh.c_str()).substr(0, 33))}, {"auth", "BTBZMqHH6r4Tts7J_aSIgg"}}}}, "65 bytes"},
        {"a short auth secret", {{"endpoint", "https://push.example.net/s"}, {"keys", {{"p256dh", p256dh}, {"auth", "BTBZMqHH6r4Tts7J_aSI"}}}}, "16 bytes"},
        {"an event never sent", {{"endpoint", "https://push.example.net/s"}, {"keys", {{"p256dh", p256dh}, {"auth", "BTBZMqHH6r4Tts7J_aSIgg"}}}, {"events", {"session.message"}}}, "unknown event"},
    };
    for (const auto& c : cases) {
        auto s = push::parse_subscription(c.body);
        if (!c.error) {
            ASSERT_TRUE(s) << c.what << ": " << s.error().message;
            EXPECT_EQ(s->p256dh, p256dh) << c.what;
            EXPECT_EQ(s->events, (std::vector<std::string>{"approval.requested", "session.attention"})) << c.what;
        } else {
            ASSERT_FALSE(s) << c.what;
            EXPECT_NE(s.error().message.find(c.error), std::string::npos) << c.what << ": " << s.error().message;
        }
    }
    auto chosen = push::parse_subscription({{"endpoint", "https://push.example.net/s"},
                                            {"keys", {{"p256dh", p256dh}, {"auth", "BTBZMqHH6r4Tts7J_aSIgg"}}},
                                            {"events", {"approval.requested", "run.finished", "run.finished"}}});
    ASSERT_TRUE(chosen);
    EXPECT_EQ(chosen->events, (std::vector<std::string>{"approval.requested", "run.finished"}));
}

TEST(PushSubscriptions, EndpointOriginIsTheTokenAudience) {
    struct Case {
        const char* url;
        const char* origin;
        const char* host_header;
        const char* target;
    } cases[] = {
        {"https://Push.Example.net/wpush/v2/abc?x=1", "https://push.example.net", "Push.Example.net", "/wpush/v2/abc?x=1"},
        {"https://push.example.net:443/a", "https://push.example.net", "push.example.net:443", "/a"},
        {"https://push.example.net:8443", "https://push.example.net:8443", "push.example.net:8443", "/"},
        {"http://[::1]:9000/s", "http://[::1]:9000", "[::1]:9000", "/s"},
    };
    for (const auto& c : cases) {
        auto e = push::parse_endpoint(c.url);
        ASSERT_TRUE(e) << c.url;
        EXPECT_EQ(e->origin, c.origin) << c.url;
        EXPECT_EQ(e->host_header, c.host_header) << c.url;
        EXPECT_EQ(e->target, c.target) << c.url;
    }
}

TEST(PushNotice, SaysWhoWantsWhatAndOpensTheApproval) {
    nlohmann::json approval = {{"id", "a1"},
                               {"sessionId", "s1"},
                               {"agentType", "claude"},
                               {"toolName", "Bash"},
                               {"toolInput", {{"command", "touch x"}, {"description", "make x"}}},
                               {"cwd", "/home/me/garden/"}};
    auto n = push::notice_for("approval.requested", {{"approval", approval}}, nullptr);
    ASSERT_TRUE(n);
    auto p = nlohmann::json::parse(n->payload);
    EXPECT_EQ(p["title"], "Claude Code in garden wants to run: touch x");
    EXPECT_EQ(p["approvalId"], "a1");
    EXPECT_EQ(p["tag"], "approval-a1");
    EXPECT_EQ(p["url"], "/app#/session/s1");
    EXPECT_EQ(n->urgency, "high");

    // A long input is cut, on a character boundary, and the message stays one record.
    std::string long_command = "a";
    for (int i = 0; i < 3000; ++i) long_command += "é";
    approval["toolInput"] = {{"command", long_command}};
    approval["toolName"] = "WebSearch";
    n = push::notice_for("approval.requested", {{"approval", approval}}, nullptr);
    ASSERT_TRUE(n);
    p = nlohmann::json::parse(n->payload);
    std::string title = p["title"];
    EXPECT_EQ(title.rfind("Claude Code in garden wants to use WebSearch: aéé", 0), 0u) << title;
    EXPECT_EQ(title.find("\xEF\xBF\xBD"), std::string::npos) << "a character was split: " << title;
    EXPECT_EQ(title.substr(title.size() - 3), "…");
    EXPECT_LT(n->payload.size(), 1024u);

    EXPECT_FALSE(push::notice_for("session.message", {{"sessionId", "s1"}}, nullptr));
    EXPECT_FALSE(push::notice_for("approval.requested", {{"approval", "not an object"}}, nullptr));
}

}  // namespace
