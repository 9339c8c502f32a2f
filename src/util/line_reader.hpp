#pragma once
// Lines of a file or of a text in memory, handed out in place without copying.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>
#include <type_traits>

namespace util {

// Bytes that grow without being zeroed first, and for large sizes without being copied (realloc
// moves the pages): a line of hundreds of megabytes must not cost several passes over memory.
class ByteBuffer {
public:
    char* data() const { return data_.get(); }
    std::size_t size() const { return size_; }
    // Keeps the contents; throws std::bad_alloc when the memory is not there.
    void resize(std::size_t n);
    void clear() {
        data_.reset();
        size_ = 0;
    }

private:
    struct Free {
        void operator()(char* p) const { std::free(p); }
    };
    std::unique_ptr<char, Free> data_;
    std::size_t size_ = 0;
};

// Hands out the lines of a descriptor in place from a large buffer. `padding` bytes after the
// data are always readable (a JSON parser may read past the end of a line) and hold spaces, never
// bytes left from earlier reads. The buffer grows only for a line longer than itself.
class LineReader {
public:
    enum class Status { Line, End, Error };

    // `buf` may be reused from file to file; it keeps the size the longest line needed.
    LineReader(int fd, std::uint64_t position, ByteBuffer& buf, std::size_t capacity, std::size_t padding = 0);

    // Line: `line` holds one line with its "\n". End: `line` holds what follows the last "\n".
    Status next(std::string_view& line) {
        for (;;) {
            if (searched_ < end_) {
                const char* base = buf_.data();
                const void* nl = std::memchr(base + searched_, '\n', end_ - searched_);
                if (nl) {
                    std::size_t stop = static_cast<std::size_t>(static_cast<const char*>(nl) - base) + 1;
                    line = std::string_view(base + begin_, stop - begin_);
                    begin_ = searched_ = stop;
                    return Status::Line;
                }
                searched_ = end_;
            }
            if (eof_) {
                line = std::string_view(buf_.data() + begin_, end_ - begin_);
                begin_ = searched_ = end_;
                return Status::End;
            }
            if (!refill()) return Status::Error;
        }
    }

    // File position just after the last line handed out.
    std::uint64_t position() const { return file_pos_ + begin_; }

    // Bytes that may be read from `p` on, padding included.
    std::size_t readable_from(const char* p) const {
        return static_cast<std::size_t>(buf_.data() + buf_.size() - p);
    }

private:
    std::size_t capacity() const { return buf_.size() - padding_; }
    // Moves the unfinished line to the front and reads more; false on a read error.
    bool refill();

    int fd_;
    ByteBuffer& buf_;
    std::size_t padding_;
    std::uint64_t file_pos_;
    std::size_t begin_ = 0, end_ = 0, searched_ = 0;
    bool eof_ = false;
};

// Calls f(line) for each line of `text`: a line ends at "\n", a "\r" right before it is dropped,
// and a last line without "\n" counts (the empty rest after a final "\n" does not). f may return
// false to stop.
template <typename F>
void for_each_line(std::string_view text, F&& f) {
    std::size_t pos = 0;
    while (pos < text.size()) {
        const void* hit = std::memchr(text.data() + pos, '\n', text.size() - pos);
        const std::size_t nl =
            hit ? static_cast<std::size_t>(static_cast<const char*>(hit) - text.data()) : text.size();
        std::string_view line = text.substr(pos, nl - pos);
        if (hit && !line.empty() && line.back() == '\r') line.remove_suffix(1);
        pos = hit ? nl + 1 : text.size();
        if constexpr (std::is_void_v<std::invoke_result_t<F&, std::string_view>>) {
            f(line);
        } else if (!f(line)) {
            return;
        }
    }
}

}  // namespace util
