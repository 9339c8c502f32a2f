#include "platform/repo_events.hpp"

#include <utility>

namespace platform {
namespace {

constexpr std::uint32_t kLost = fsevent_flags::kMustScanSubDirs | fsevent_flags::kUserDropped |
                                fsevent_flags::kKernelDropped | fsevent_flags::kRootChanged;

std::string_view without_trailing_slashes(std::string_view s) {
    while (s.size() > 1 && s.back() == '/') s.remove_suffix(1);
    return s;
}

// The first component of `rel` and what follows its slash (empty when there is none).
std::pair<std::string_view, std::string_view> split_first(std::string_view rel) {
    auto slash = rel.find('/');
    if (slash == std::string_view::npos) return {rel, {}};
    return {rel.substr(0, slash), rel.substr(slash + 1)};
}

}  // namespace

RepoEventEffect repo_event_effect(std::string_view root, std::string_view path, std::uint32_t flags) {
    if (flags & kLost) return RepoEventEffect::Broken;
    root = without_trailing_slashes(root);
    path = without_trailing_slashes(path);
    if (path == root) return RepoEventEffect::Changed;
    std::string_view prefix = root == "/" ? std::string_view() : root;
    if (path.size() <= prefix.size() + 1 || path.substr(0, prefix.size()) != prefix || path[prefix.size()] != '/')
        return RepoEventEffect::Changed;
    auto [top, rest] = split_first(path.substr(prefix.size() + 1));
    if (top != ".git" || rest.empty()) return RepoEventEffect::Changed;
    auto [part, below] = split_first(rest);
    if (below.empty() || part == "refs") return RepoEventEffect::Changed;
    if (part == "info" && below.find('/') == std::string_view::npos) return RepoEventEffect::Changed;
    return RepoEventEffect::None;
}

}  // namespace platform
