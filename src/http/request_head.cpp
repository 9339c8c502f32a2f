#include "http/request_head.hpp"

namespace http_server {

bool iequals_ascii(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

std::string raw_field_value(std::string_view field) {
    auto colon = field.find(':');
    if (colon == std::string_view::npos) return {};
    field.remove_prefix(colon + 1);
    while (!field.empty() && (field.front() == ' ' || field.front() == '\t')) field.remove_prefix(1);
    auto eol = field.find("\r\n");
    std::string whole(field.substr(0, eol));
    // Continuation lines (obsolete folding) belong to the value: each fold counts as one space.
    while (eol != std::string_view::npos && eol + 2 < field.size() &&
           (field[eol + 2] == ' ' || field[eol + 2] == '\t')) {
        field.remove_prefix(eol + 2);
        eol = field.find("\r\n");
        whole += ' ';
        whole += field.substr(0, eol);
    }
    return whole;
}

std::size_t RequestParser::feed(boost::asio::const_buffer bytes, boost::beast::error_code& ec) {
    input_ = std::string_view(static_cast<const char*>(bytes.data()), bytes.size());
    auto used = put(bytes, ec);
    input_ = {};
    return used;
}

void RequestParser::on_field_impl(boost::beast::http::field name, boost::beast::string_view name_string,
                                  boost::beast::string_view value, boost::beast::error_code&) {
    get().insert(name, name_string, value);
    if (authorization_ || name != boost::beast::http::field::authorization) return;
    // The name always lies in the bytes fed (a folded value is joined elsewhere): the line is
    // read again from there, up to its end.
    const char* at = name_string.data();
    if (at >= input_.data() && at < input_.data() + input_.size())
        authorization_ = raw_field_value(input_.substr(static_cast<std::size_t>(at - input_.data())));
    else
        authorization_ = std::string(value);
}

}  // namespace http_server
