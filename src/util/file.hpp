#pragma once
// Whole small files: read at once, and replaced so that a reader never sees half of one.
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace util {

// The file's bytes, or none when it cannot be opened.
std::optional<std::string> read_file(const std::filesystem::path& path);

// Writes `bytes` beside `path` (`<path>.mosswell-partial`, mode `mode`), flushes it to disk and
// renames it over `path`; on failure the partial file is removed and `path` is as it was.
Status replace_file(const std::filesystem::path& path, std::string_view bytes, mode_t mode);

}  // namespace util
