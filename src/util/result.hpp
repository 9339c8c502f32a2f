#pragma once
// Errors are values: an operation returns either its result or an error, which carries the text
// a client may be shown, the errno or SQLite code behind it, and the call that failed on what, so
// that logs and start-up failures can say "open /a/b: Permission denied (os error 13)".
#include <string>
#include <utility>
#include <variant>

namespace util {

struct Error {
    std::string message;  // the system's or library's own text
    int code = 0;         // errno, or SQLite's extended result code; 0 when neither
    std::string call{};   // the call and its object, as "open /a/b"; empty when the text says it

    // For people reading logs and start-up failures: the call, then the text.
    std::string describe() const { return call.empty() ? message : call + ": " + message; }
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
