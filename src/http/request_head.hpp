#pragma once
// The request parser the server reads each head with, once: Beast's, which also keeps the first
// Authorization value exactly as sent.
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

namespace http_server {

// ASCII letters compared without case, as header names and codings are.
bool iequals_ascii(std::string_view a, std::string_view b);

// The value of the header field that `field` begins with (name, colon, value and any folded
// lines, each ended by CRLF): leading white space removed, trailing white space kept, each fold
// one space, as the parser joins them.
std::string raw_field_value(std::string_view field);

// Beast's request parser, remembering the first Authorization value as the client sent it: the
// parser trims trailing white space, and the token check must see the value unchanged.
class RequestParser : public boost::beast::http::parser<true, boost::beast::http::string_body> {
public:
    // put() over `bytes`, which must stay where they are until it returns: a field's raw text is
    // read back from them.
    std::size_t feed(boost::asio::const_buffer bytes, boost::beast::error_code& ec);

    const std::optional<std::string>& authorization() const { return authorization_; }

private:
    void on_field_impl(boost::beast::http::field name, boost::beast::string_view name_string,
                       boost::beast::string_view value, boost::beast::error_code& ec) override;

    std::string_view input_;
    std::optional<std::string> authorization_;
};

}  // namespace http_server
