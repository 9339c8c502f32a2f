#pragma once
// The web client's files, built into the binary from web/ (the source is generated at build time).
#include <span>
#include <string_view>

namespace web {

struct Asset {
    std::string_view name;  // path below web/
    std::string_view content_type;
    std::string_view plain;
    std::string_view gzip;
    std::string_view etag;  // quoted, strong
};

std::span<const Asset> assets();
// The folder below /app/ that holds every asset but index.html: a hash of their contents.
std::string_view bundle();

}  // namespace web
