#include "util/line_reader.hpp"

#include <unistd.h>

#include <cerrno>
#include <new>

namespace util {

void ByteBuffer::resize(std::size_t n) {
    void* grown = std::realloc(data_.get(), n);
    if (!grown) throw std::bad_alloc();
    (void)data_.release();
    data_.reset(static_cast<char*>(grown));
    size_ = n;
}

LineReader::LineReader(int fd, std::uint64_t position, ByteBuffer& buf, std::size_t capacity, std::size_t padding)
    : fd_(fd), buf_(buf), padding_(padding), file_pos_(position) {
    if (buf_.size() < capacity + padding_) buf_.resize(capacity + padding_);
}

bool LineReader::refill() {
    if (begin_ > 0) {
        std::memmove(buf_.data(), buf_.data() + begin_, end_ - begin_);
        file_pos_ += begin_;
        end_ -= begin_;
        searched_ -= begin_;
        begin_ = 0;
    }
    if (end_ == capacity()) buf_.resize(capacity() * 2 + padding_);
    ssize_t n;
    do {
        n = ::read(fd_, buf_.data() + end_, capacity() - end_);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return false;
    if (n == 0)
        eof_ = true;
    else
        end_ += static_cast<std::size_t>(n);
    std::memset(buf_.data() + end_, ' ', padding_);
    return true;
}

}  // namespace util
