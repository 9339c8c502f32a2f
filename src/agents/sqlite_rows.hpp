#pragma once
// Read access to other programs' SQLite databases: one connection per operation, strict column
// types (a value of another type than the one required makes the row unusable).
#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "store.hpp"
#include "util/text.hpp"

namespace agents::sqlite_rows {

// Opened through the store's connection type; nothing when the file cannot be opened.
inline std::unique_ptr<store::Connection> open(const std::string& path, int flags) {
    auto conn = store::Connection::open(path, flags, std::chrono::milliseconds(5000));
    if (!conn) return nullptr;
    return std::move(*conn);
}

inline std::optional<store::Statement> prepare(store::Connection& db, std::string_view sql) {
    auto stmt = db.prepare_uncached(sql);
    if (!stmt) return std::nullopt;
    return std::optional<store::Statement>(std::move(*stmt));
}

// A TEXT value holding valid UTF-8; nothing for NULL or any other type.
inline std::optional<std::string> text(sqlite3_stmt* stmt, int col) {
    if (sqlite3_column_type(stmt, col) != SQLITE_TEXT) return std::nullopt;
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt, col));
    std::string_view v(p ? p : "", p ? static_cast<std::size_t>(sqlite3_column_bytes(stmt, col)) : 0);
    if (!util::is_valid_utf8(v)) return std::nullopt;
    return std::string(v);
}

// Which of the three a column holds: a usable text, NULL, or something unusable.
enum class Kind { Text, Null, Bad };
inline Kind text_or_null(sqlite3_stmt* stmt, int col, std::optional<std::string>& out) {
    if (sqlite3_column_type(stmt, col) == SQLITE_NULL) {
        out.reset();
        return Kind::Null;
    }
    out = text(stmt, col);
    return out ? Kind::Text : Kind::Bad;
}

inline std::optional<std::int64_t> integer(sqlite3_stmt* stmt, int col) {
    if (sqlite3_column_type(stmt, col) != SQLITE_INTEGER) return std::nullopt;
    return sqlite3_column_int64(stmt, col);
}

}  // namespace agents::sqlite_rows
