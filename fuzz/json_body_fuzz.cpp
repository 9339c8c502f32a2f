// Request bodies of the JSON routes: the body parse accepts exactly the JSON documents nested at
// most 128 deep, and the typed reading of members never fails on any of them.
#include <string>

#include <nlohmann/json.hpp>

#include "api/extract.hpp"
#include "api/json_body.hpp"
#include "fuzz_check.hpp"

namespace {

std::size_t depth_of(const nlohmann::json& v) {
    std::size_t deepest = 0;
    if (v.is_structured())
        for (const auto& item : v) deepest = std::max(deepest, depth_of(item));
    return v.is_structured() ? deepest + 1 : 0;
}

// What a handler can read must be what the document says: the top-level members with their
// scalar values, and of a nested array or object at least its type (a body reader may leave out
// what no route reads).
bool same_for_handlers(const nlohmann::json& body, const nlohmann::json& reference) {
    if (body.type() != reference.type()) return false;
    if (!reference.is_object()) return !reference.is_primitive() || body == reference;
    for (auto it = body.begin(); it != body.end(); ++it) {
        auto ref = reference.find(it.key());
        if (ref == reference.end() || it->type() != ref->type()) return false;
        if (ref->is_primitive() && *it != *ref) return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto text = fuzz_text(data, size);
    nlohmann::json body;
    auto rejected = api::parse_json_body(text, body);

    auto reference = nlohmann::json::parse(text, nullptr, false);
    // nlohmann's parser ends its input at a NUL byte; the body reader refuses one anywhere.
    bool acceptable = !reference.is_discarded() && depth_of(reference) <= 128 &&
                      text.find('\0') == std::string_view::npos;
    FUZZ_CHECK(acceptable == !rejected);
    if (rejected) {
        FUZZ_CHECK(rejected->status == 400);
        FUZZ_CHECK(rejected->body.starts_with("Failed to parse the request body as JSON: "));
        return 0;
    }
    FUZZ_CHECK(same_for_handlers(body, reference));

    api::BodyReader reader(body, "CreateTaskRequest");
    reader.optional_string("title");
    reader.required_string("prompt");
    reader.optional_string("repoPath");
    if (!body.is_object()) FUZZ_CHECK(reader.rejection() && reader.rejection()->status == 422);
    if (body.is_structured())
        for (const auto& item : body) FUZZ_CHECK(!api::describe_json_type(item).empty());
    return 0;
}
