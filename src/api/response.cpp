#include "api/response.hpp"

#include "models.hpp"

namespace api {

std::string dump_json(const nlohmann::json& value) {
    return models::dump_json(value);
}

Response json_response(unsigned status, const nlohmann::json& value) {
    Response r;
    r.status = status;
    r.content_type = "application/json";
    r.body = dump_json(value);
    return r;
}

Response shared_json_response(std::shared_ptr<const std::string> body) {
    Response r;
    r.content_type = "application/json";
    r.shared_body = std::move(body);
    return r;
}

Response error_response(unsigned status, std::string_view text) {
    return json_response(status, nlohmann::json{{"error", text}});
}

Response text_response(unsigned status, std::string body) {
    Response r;
    r.status = status;
    r.body = std::move(body);
    if (!r.body.empty()) r.content_type = "text/plain; charset=utf-8";
    return r;
}

}  // namespace api
