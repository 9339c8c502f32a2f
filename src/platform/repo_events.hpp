#pragma once
// What one FSEvents event means for a watched repository. Pure, so that it is tested on every
// system; the macOS watch calls it from the stream's callback.
#include <cstdint>
#include <string_view>

namespace platform {

// The per-event flags that matter here, with Apple's values (kFSEventStreamEventFlag...); the
// macOS watch checks them against the system's own constants.
namespace fsevent_flags {
inline constexpr std::uint32_t kMustScanSubDirs = 0x00000001;
inline constexpr std::uint32_t kUserDropped = 0x00000002;
inline constexpr std::uint32_t kKernelDropped = 0x00000004;
inline constexpr std::uint32_t kRootChanged = 0x00000020;
}  // namespace fsevent_flags

enum class RepoEventEffect {
    None,     // nothing the repository state is read from
    Changed,  // the state may have changed
    Broken,   // events were lost or the root moved: the watch no longer covers the tree
};

// One file-level event (the path of the item itself) from a stream on the working tree at `root`,
// both as the system spells them. Counted: anything in the working tree, .git itself, the files at
// the top of .git (HEAD, index, packed-refs...), everything under .git/refs and the files in
// .git/info - what the Linux watch sees. Not counted: the rest of .git (objects, logs, hooks...).
// A path outside `root` counts as a change: the two spellings differ, and a read is the safe side.
RepoEventEffect repo_event_effect(std::string_view root, std::string_view path, std::uint32_t flags);

}  // namespace platform
