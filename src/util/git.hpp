#pragma once
// Owners of libgit2's global state and of the objects it hands out.
#include <git2.h>

#include <memory>

namespace util::git {

// Keeps libgit2's global state alive while held; the count is kept by the library.
class Library {
public:
    Library() { git_libgit2_init(); }
    Library(const Library&) = delete;
    Library& operator=(const Library&) = delete;
    ~Library() { git_libgit2_shutdown(); }
};

template <class T, void (*Free)(T*)>
struct Deleter {
    void operator()(T* p) const { Free(p); }
};
using RepoPtr = std::unique_ptr<git_repository, Deleter<git_repository, git_repository_free>>;
using RefPtr = std::unique_ptr<git_reference, Deleter<git_reference, git_reference_free>>;
using StatusPtr = std::unique_ptr<git_status_list, Deleter<git_status_list, git_status_list_free>>;
using ObjectPtr = std::unique_ptr<git_object, Deleter<git_object, git_object_free>>;

// A buffer libgit2 fills and this frees.
class Buf {
public:
    Buf() = default;
    Buf(const Buf&) = delete;
    Buf& operator=(const Buf&) = delete;
    ~Buf() { git_buf_dispose(&buf_); }
    git_buf* get() { return &buf_; }
    const char* ptr() const { return buf_.ptr; }

private:
    git_buf buf_ = GIT_BUF_INIT;
};

}  // namespace util::git
