// The usage scan's two ways of counting a log line. The quick look settles most lines without
// building a document; wherever it does, it must count exactly what the full parse counts, for
// both log kinds. Lines are laid out as the scan's reader hands them: in one buffer, each with its
// "\n", the bytes after a line being the next lines and then the parser's padding.
#include <chrono>
#include <cstring>
#include <vector>

#include <simdjson.h>

#include "fuzz_check.hpp"
#include "project_activity/project_activity.hpp"
#include "util/text.hpp"

namespace {

using namespace std::chrono;
constexpr sys_days kWindowStart = sys_days(year{2026} / November / 16);

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<char> buf(size + simdjson::SIMDJSON_PADDING, ' ');
    if (size) std::memcpy(buf.data(), data, size);
    std::string_view all(buf.data(), size);
    const char* end = buf.data() + buf.size();
    for (;;) {
        auto nl = all.find('\n');
        if (nl == std::string_view::npos) break;  // a line still being written is not counted
        auto line = all.substr(0, nl + 1);
        all.remove_prefix(nl + 1);
        for (auto agent : {models::AgentType::Claude, models::AgentType::Codex}) {
            project_activity::LineCount quick;
            auto look = project_activity::quick_count_line(line, static_cast<std::size_t>(end - line.data()), agent,
                                                           kWindowStart, quick);
            if (look == project_activity::LineLook::Unsure) continue;
            // A settled line is one the full parse would also have taken: UTF-8 throughout.
            FUZZ_CHECK(util::is_valid_utf8(line));
            auto full = project_activity::full_count_line(line, agent, kWindowStart);
            if (look == project_activity::LineLook::Skip) {
                if (full) {
                    std::fprintf(stderr, "quick look skips a line the full parse counts (%s)\n", models::to_string(agent).data());
                    std::abort();
                }
            } else {
                if (!full || !(*full == quick)) {
                    std::fprintf(stderr, "quick look counts a line differently from the full parse (%s)\n",
                                 models::to_string(agent).data());
                    std::abort();
                }
            }
        }
    }
    return 0;
}
