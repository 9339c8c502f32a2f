#pragma once
// A directory read with POSIX calls. Cheaper than std::filesystem, which splits every entry's path
// into components, and an entry can be looked at relative to the open directory instead of
// resolving its whole path from the root again.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <memory>
#include <string>
#include <string_view>

namespace util {

class Dir {
public:
    explicit Dir(const std::string& path) : dir_(::opendir(path.c_str())) {}
    explicit operator bool() const { return dir_ != nullptr; }

    // The next entry other than "." and "..", or nullptr at the end.
    const dirent* next() {
        while (const dirent* entry = ::readdir(dir_.get())) {
            std::string_view name = entry->d_name;
            if (name != "." && name != "..") return entry;
        }
        return nullptr;
    }

    // An entry's status, through a link or of the link itself.
    bool stat(const char* name, struct ::stat& st, bool follow_links = true) const {
        return ::fstatat(::dirfd(dir_.get()), name, &st, follow_links ? 0 : AT_SYMLINK_NOFOLLOW) == 0;
    }

    // Whether an entry is a directory, following links as a path lookup would.
    bool is_directory(const dirent* entry) const {
        if (entry->d_type == DT_DIR) return true;
        if (entry->d_type != DT_LNK && entry->d_type != DT_UNKNOWN) return false;
        struct ::stat st {};
        return stat(entry->d_name, st) && S_ISDIR(st.st_mode);
    }

private:
    struct Closer {
        void operator()(DIR* d) const { ::closedir(d); }
    };
    std::unique_ptr<DIR, Closer> dir_;
};

// The agents' logs: a name whose extension is exactly "jsonl" (".jsonl" alone is a hidden name
// without one).
inline bool has_jsonl_extension(std::string_view name) { return name.size() > 6 && name.ends_with(".jsonl"); }

}  // namespace util
