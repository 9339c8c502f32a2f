#pragma once
// Errors are values: an operation returns either its result or an error, which carries a text
// for people and a kind (with the errno or SQLite result code behind it) for callers.
#include <string>
#include <utility>
#include <variant>

namespace util {

enum class ErrorKind {
    Other,     // only the text says what happened
    System,    // a system call failed; `code` is its errno
    Database,  // SQLite failed; `code` is its extended result code
    Busy,      // SQLite busy or locked, or no free connection in time; `code` as for Database
    Corrupt,   // the database file is damaged or not a database; `code` as for Database
    Network,   // connecting, TLS or the WebSocket handshake failed
    Invalid,   // the input (a URL, an argument) cannot be used as given
};

struct Error {
    std::string message;
    ErrorKind kind = ErrorKind::Other;
    int code = 0;
};

template <class T>
class [[nodiscard]] Result {
public:
    // Default state (needed by some awaitable plumbing) is an error.
    Result() : v_(std::in_place_index<1>, Error{"no result"}) {}
    Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    Result(Error e) : v_(std::in_place_index<1>, std::move(e)) {}

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }
    T& value() & { return std::get<0>(v_); }
    T&& value() && { return std::get<0>(std::move(v_)); }
    const T& value() const& { return std::get<0>(v_); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    const Error& error() const { return std::get<1>(v_); }

private:
    std::variant<T, Error> v_;
};

struct Unit {};
using Status = Result<Unit>;
inline Status success() { return Unit{}; }

}  // namespace util
