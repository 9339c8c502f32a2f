// The argument area of another process (macOS): whatever it holds, the parser returns no more
// arguments than the area has NUL-ended pieces after argc, each one valid UTF-8.
#include <algorithm>
#include <cstring>

#include "fuzz_check.hpp"
#include "platform/proc_args.hpp"
#include "util/text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto area = fuzz_text(data, size);
    auto args = platform::parse_procargs2(area);
    if (size < sizeof(int)) FUZZ_CHECK(args.empty());
    int argc = 0;
    if (size >= sizeof(int)) std::memcpy(&argc, data, sizeof(int));
    if (argc <= 0) FUZZ_CHECK(args.empty());
    else FUZZ_CHECK(args.size() <= static_cast<std::size_t>(argc));
    auto pieces = static_cast<std::size_t>(std::count(area.begin(), area.end(), '\0')) + 1;
    FUZZ_CHECK(args.size() <= pieces);
    for (const auto& a : args) FUZZ_CHECK(util::is_valid_utf8(a));
    return 0;
}
