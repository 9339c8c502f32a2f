#include "relay/frames.hpp"

#include <nlohmann/json.hpp>

#include "util/text.hpp"

namespace relay {
namespace {

using json = nlohmann::json;

// Reads only the top level of the object, so nested values of other keys cost no memory and
// any depth is fine. Each known key must appear at most once and with its type.
class RequestReader final : public nlohmann::json_sax<json> {
public:
    bool complete() const { return saw_object_ && id_ && method_ && path_; }
    RelayRequest take() {
        return RelayRequest{std::move(*id_), std::move(*method_), std::move(*path_), std::move(body_)};
    }

    bool null() override { return value(Kind::Null, nullptr); }
    bool boolean(bool) override { return value(Kind::Other, nullptr); }
    bool number_integer(number_integer_t) override { return value(Kind::Other, nullptr); }
    bool number_unsigned(number_unsigned_t) override { return value(Kind::Other, nullptr); }
    bool number_float(number_float_t, const string_t&) override { return value(Kind::Other, nullptr); }
    bool string(string_t& s) override { return value(Kind::String, &s); }
    bool binary(binary_t&) override { return value(Kind::Other, nullptr); }
    bool start_object(std::size_t) override {
        if (depth_ == 0) saw_object_ = true;
        else if (!value(Kind::Other, nullptr)) return false;
        ++depth_;
        return true;
    }
    bool key(string_t& k) override {
        if (depth_ != 1) return true;
        slot_ = Slot::None;
        if (k == "requestId") slot_ = Slot::Id;
        else if (k == "method") slot_ = Slot::Method;
        else if (k == "path") slot_ = Slot::Path;
        else if (k == "body") slot_ = Slot::Body;
        if (slot_ == Slot::None) return true;
        auto bit = 1u << static_cast<unsigned>(slot_);
        if (seen_ & bit) return false;  // a key given twice
        seen_ |= bit;
        return true;
    }
    bool end_object() override {
        --depth_;
        return true;
    }
    bool start_array(std::size_t) override {
        if (depth_ == 0) return false;
        if (!value(Kind::Other, nullptr)) return false;
        ++depth_;
        return true;
    }
    bool end_array() override {
        --depth_;
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

private:
    enum class Kind { Null, String, Other };
    enum class Slot : unsigned { None, Id, Method, Path, Body };

    bool value(Kind kind, string_t* s) {
        if (depth_ == 0) return false;  // the frame is not an object
        if (depth_ != 1 || slot_ == Slot::None) return true;
        Slot slot = slot_;
        slot_ = Slot::None;
        switch (slot) {
            case Slot::Id:
                if (kind != Kind::String) return false;
                id_ = std::move(*s);
                return true;
            case Slot::Method:
                if (kind != Kind::String) return false;
                method_ = std::move(*s);
                return true;
            case Slot::Path:
                if (kind != Kind::String) return false;
                path_ = std::move(*s);
                return true;
            case Slot::Body:
                if (kind == Kind::Null) return true;
                if (kind != Kind::String) return false;
                body_ = std::move(*s);
                return true;
            case Slot::None:
                break;
        }
        return true;
    }

    int depth_ = 0;
    bool saw_object_ = false;
    Slot slot_ = Slot::None;
    unsigned seen_ = 0;
    std::optional<std::string> id_, method_, path_, body_;
};

bool is_tchar(unsigned char c) {
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
    switch (c) {
        case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+': case '-': case '.':
        case '^': case '_': case '`': case '|': case '~':
            return true;
        default:
            return false;
    }
}

std::string dump(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

}  // namespace

bool is_method_token(std::string_view method) {
    if (method.empty()) return false;
    for (char c : method)
        if (!is_tchar(static_cast<unsigned char>(c))) return false;
    return true;
}

std::optional<RelayRequest> parse_request(std::string_view text, std::string* why) {
    auto drop = [why](const char* reason) -> std::optional<RelayRequest> {
        if (why) *why = reason;
        return std::nullopt;
    };
    RequestReader reader;
    bool parsed = false;
    try {
        parsed = json::sax_parse(text, &reader, json::input_format_t::json, true, false);
    } catch (const json::exception&) {
        return drop("not JSON");
    }
    if (!parsed || !reader.complete())
        return drop("not a request object: requestId, method and path must each be given once as strings, "
                    "body as a string or null");
    RelayRequest request = reader.take();
    if (request.request_id.empty()) return drop("empty requestId");
    if (request.path.size() >= 2 && request.path.starts_with("//")) return drop("path begins with //");
    if (!is_method_token(request.method)) return drop("method is not an HTTP method token");
    if (!request.path.starts_with('/')) request.path.insert(request.path.begin(), '/');
    return request;
}

std::string response_frame(const std::string& request_id, unsigned status, const std::string& body) {
    return dump(json{{"type", "http_response"}, {"requestId", request_id}, {"status", status}, {"body", body}});
}

std::string failure_frame(const std::string& request_id, const std::string& description) {
    return response_frame(request_id, 502, dump(json{{"error", description}}));
}

}  // namespace relay
