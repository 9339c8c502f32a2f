#pragma once
// Change notifications for one git repository: its working tree, and in its .git directory the
// files at the top (HEAD, index, packed-refs...), info/ and refs/.
#include <memory>
#include <string>

namespace platform {

class RepoWatch {
public:
    virtual ~RepoWatch() = default;
    // Whether anything watched may have changed since the last call; true on the first call.
    virtual bool changed() = 0;
    // The watch no longer covers everything (events were lost, a new directory could not be
    // watched, a directory moved): changed() then stays true, and a new watch is needed.
    virtual bool broken() const = 0;
};

// A watch on the repository whose working tree is at `root` (with its .git directory inside), or
// nothing where none can be set: no such directory, a .git file instead of a directory, watch
// limits reached, no notifications on this system. Where the system's notifications cannot be
// started for an existing repository, the watch is returned already broken.
std::unique_ptr<RepoWatch> watch_repo(const std::string& root);

}  // namespace platform
