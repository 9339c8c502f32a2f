// The daemon's entry in OpenCode's user config: install then uninstall gives every starting file
// back byte for byte; a file that is not a config is left as it is and named.
#include <gtest/gtest.h>

#include <cstdlib>

#include "agents/channel.hpp"
#include "agents/opencode/opencode.hpp"
#include "support/daemon.hpp"

namespace {

using namespace support;
namespace oc = agents::opencode;

struct Place {
    TempDir tmp;
    agents::InstallPlace where;
    fs::path config;
    std::string url;
    Place() {
        where = {tmp.path() / "home", tmp.path() / "data dir", "/usr/bin/mosswell-daemon"};
        config = tmp.path() / "home" / ".config" / "opencode";
        fs::create_directories(config);
        ::setenv("XDG_CONFIG_HOME", (tmp.path() / "home" / ".config").c_str(), 1);
        url = "file://" + (where.data_dir / "agents" / "opencode" / "plugin.js").string();
    }
    ~Place() { ::unsetenv("XDG_CONFIG_HOME"); }
};

struct Start {
    const char* name;
    const char* file;  // null: no config at all
    const char* text;
};

const Start kStarts[] = {
    {"none", nullptr, nullptr},
    {"empty object", "opencode.json", "{}"},
    {"settings, no plugins", "opencode.json", "{\n  \"$schema\": \"https://opencode.ai/config.json\",\n  \"model\": \"a/b\"\n}\n"},
    {"own plugins", "opencode.json",
     "{\n  \"plugin\": [\n    \"opencode-wakatime\",\n    \"file:///home/me/mine.js\"\n  ],\n  \"share\": \"disabled\"\n}\n"},
    {"empty list, tabs", "opencode.json", "{\t\"plugin\" :[ ],\"x\":[1,{\"y\":null}]}"},
    {"comments and trailing commas", "opencode.jsonc",
     "// mine\n{\n  /* the model */ \"model\": \"a/b\", // inline\n  \"plugin\": [\"p1\", /* two */ \"p2\",],\n}\n"},
    {"older name, no trailing newline", "config.json", "{\"theme\":\"dark\",\"plugin\":[\"x\"]}"},
};

TEST(OpenCodeInstall, InstallThenUninstallGivesEveryFileBackByteForByte) {
    for (const auto& start : kStarts) {
        SCOPED_TRACE(start.name);
        Place p;
        if (start.file) write_file(p.config / start.file, start.text);
        EXPECT_FALSE(oc::installed(p.where));

        auto st = oc::install(p.where);
        ASSERT_TRUE(st) << st.error().describe();
        EXPECT_TRUE(oc::installed(p.where));
        const fs::path edited = p.config / (start.file ? start.file : "opencode.json");
        const std::string once = read_file(edited);
        EXPECT_NE(once.find(p.url), std::string::npos) << once;
        // What the user had is all still there, with ours last in the list.
        if (auto doc = nlohmann::json::parse(once, nullptr, false, true); !doc.is_discarded()) {
            auto before = start.text ? nlohmann::json::parse(start.text, nullptr, false, true)
                                     : nlohmann::json{{"$schema", "https://opencode.ai/config.json"}};
            before["plugin"].push_back(p.url);
            EXPECT_EQ(doc, before);
        }
        EXPECT_EQ(read_file(p.where.data_dir / "agents" / "opencode" / "plugin.js"), oc::plugin_source());
        EXPECT_EQ(oc::plugin_source().find(*agents::channel::read_secret(p.where.data_dir)), std::string::npos);

        ASSERT_TRUE(oc::install(p.where));  // again: nothing changes
        EXPECT_EQ(read_file(edited), once);

        ASSERT_TRUE(oc::uninstall(p.where));
        EXPECT_FALSE(oc::installed(p.where));
        EXPECT_FALSE(fs::exists(p.where.data_dir / "agents" / "opencode"));
        if (start.file)
            EXPECT_EQ(read_file(edited), start.text);
        else
            EXPECT_FALSE(fs::exists(edited));
        ASSERT_TRUE(oc::uninstall(p.where));  // again: nothing to do
    }
}

TEST(OpenCodeInstall, KeepsTheUsersEntriesAroundOurs) {
    Place p;
    write_file(p.config / "opencode.json", "{\"plugin\": [\"a\"]}");
    ASSERT_TRUE(oc::install(p.where));
    // Entries the user adds after ours, or removing what stood before it, still leave a list
    // without our entry that keeps theirs.
    auto text = read_file(p.config / "opencode.json");
    auto ours = "\"" + p.url + "\"";
    EXPECT_EQ(text, "{\"plugin\": [\"a\", " + ours + "]}");
    write_file(p.config / "opencode.json", "{\"plugin\": [" + ours + ", \"b\"]}");
    ASSERT_TRUE(oc::uninstall(p.where));
    EXPECT_EQ(read_file(p.config / "opencode.json"), "{\"plugin\": [\"b\"]}");
}

TEST(OpenCodeInstall, LeavesABrokenConfigAsItIsAndNamesIt) {
    const char* kBroken[] = {
        "{\"model\": \"a/b\",",          // cut short
        "{\"plugin\": \"one.js\"}",      // not a list
        "[\"plugin\"]",                  // not an object
        "{\"a\": 1} /* unclosed",        // a comment never closed
        "{\"a\": tru}",                  // not a value
    };
    for (const char* text : kBroken) {
        SCOPED_TRACE(text);
        Place p;
        write_file(p.config / "opencode.json", text);
        auto st = oc::install(p.where);
        ASSERT_FALSE(st);
        EXPECT_NE(st.error().describe().find((p.config / "opencode.json").string()), std::string::npos)
            << st.error().describe();
        EXPECT_EQ(read_file(p.config / "opencode.json"), text);
        EXPECT_FALSE(fs::exists(p.where.data_dir / "agents" / "opencode" / "plugin.js"));
        EXPECT_TRUE(oc::uninstall(p.where));  // it holds nothing of ours
        EXPECT_EQ(read_file(p.config / "opencode.json"), text);
    }
}

TEST(OpenCodeChannel, ReadsThePluginsEventsAndAnswersInOpenCodesTerms) {
    using nlohmann::json;
    using Kind = agents::ChannelEvent::Kind;
    // As OpenCode 1.19.5 sends them to the plugin, with what the plugin adds.
    auto asked = json::parse(R"({"id":"evt_1","type":"permission.asked","directory":"/w","properties":{
        "id":"per_1","sessionID":"ses_1","permission":"bash","patterns":["touch x"],
        "metadata":{"command":"touch x"},"always":["touch *"],"tool":{"messageID":"msg_1","callID":"call_1"}}})");
    auto e = oc::channel_event("permission.asked", asked);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->kind, Kind::Permission);
    EXPECT_EQ(e->session_id, "ses_1");
    EXPECT_EQ(e->cwd, "/w");
    EXPECT_EQ(e->tool_name, "bash");
    EXPECT_EQ(e->tool_use_id, "per_1");
    EXPECT_EQ(e->tool_input, json::parse(R"({"command":"touch x","patterns":["touch x"]})"));

    e = oc::channel_event("permission.replied",
                          json::parse(R"({"properties":{"sessionID":"ses_1","requestID":"per_1","reply":"once"}})"));
    ASSERT_TRUE(e);
    EXPECT_EQ(e->kind, Kind::Resolved);
    EXPECT_EQ(e->tool_use_id, "per_1");

    e = oc::channel_event("session.idle", json::parse(R"({"properties":{"sessionID":"ses_1"},"lastMessage":"done"})"));
    ASSERT_TRUE(e);
    EXPECT_EQ(e->kind, Kind::Turn);
    EXPECT_EQ(e->message, "done");

    e = oc::channel_event("question.asked", json::parse(
        R"({"properties":{"id":"que_1","sessionID":"ses_1","questions":[{"question":"Which one?","options":[]}]}})"));
    ASSERT_TRUE(e);
    EXPECT_EQ(e->kind, Kind::Attention);
    EXPECT_EQ(e->reason, "question");
    EXPECT_EQ(e->message, "Which one?");

    // Shapes it cannot use give nothing, whatever they hold.
    for (const char* bad : {R"([])", R"({"properties":{"id":"per_1","permission":"bash"}})",
                            R"({"properties":{"sessionID":7,"id":"per_1","permission":"bash"}})", R"("x")"})
        EXPECT_FALSE(oc::channel_event("permission.asked", json::parse(bad))) << bad;
    EXPECT_FALSE(oc::channel_event("session.attention", json::parse(R"({"sessionID":"s","reason":"rm -rf"})")));
    EXPECT_FALSE(oc::channel_event("message.updated", asked));

    EXPECT_EQ(json::parse(oc::approval_answer({true, "ignored"})), json::parse(R"({"reply":"once"})"));
    EXPECT_EQ(json::parse(oc::approval_answer({false, "not now"})),
              json::parse(R"({"reply":"reject","message":"not now"})"));
}

}  // namespace
