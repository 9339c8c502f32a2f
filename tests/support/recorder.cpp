#include "support/recorder.hpp"

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "support/daemon.hpp"

namespace support {

fs::path install_recorder(const fs::path& dir, const std::string& name, const fs::path& records_dir,
                          const std::string& before, const std::string& after) {
    fs::create_directories(dir);
    fs::create_directories(records_dir);
    fs::path script = dir / name;
    std::string out = (records_dir / name).string();
    write_file(script, "#!/bin/sh\n" + before + "\nout=\"" + out +
                           ".$$\"\n"
                           // Linux only: elsewhere the list stays empty.
                           "ls -l /proc/$$/fd > \"$out.fds\" 2>/dev/null\n"
                           // Never a terminal or a pipe, which might not end.
                           "if [ -f /proc/$$/fd/0 ]; then cat > \"$out.in\"; fi\n"
                           "{ printf '%s\\0' \"$(pwd -P)\"; for a in \"$@\"; do printf '%s\\0' \"$a\"; done; } > "
                           "\"$out.tmp\"\n"
                           "mv \"$out.tmp\" \"$out.rec\"\n" +
                           after + "\n");
    fs::permissions(script, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
    return script;
}

std::vector<Recording> read_recordings(const fs::path& records_dir) {
    std::vector<Recording> result;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(records_dir, ec)) {
        const auto& path = entry.path();
        if (path.extension() != ".rec") continue;
        std::string data = read_file(path);
        Recording r;
        std::string stem = path.stem().string();  // name.pid
        r.program = stem.substr(0, stem.rfind('.'));
        std::size_t start = 0;
        bool first = true;
        for (std::size_t i = 0; i < data.size(); ++i) {
            if (data[i] != '\0') continue;
            std::string field = data.substr(start, i - start);
            if (first)
                r.cwd = field;
            else
                r.args.push_back(field);
            first = false;
            start = i + 1;
        }
        fs::path fds = path;
        fds.replace_extension(".fds");
        r.fds = read_file(fds);
        fs::path input = path;
        input.replace_extension(".in");
        if (fs::exists(input)) r.input = read_file(input);
        result.push_back(std::move(r));
    }
    return result;
}

std::vector<pid_t> zombie_children(pid_t parent) {
    // ps reads /proc on Linux and the kernel's list on macOS.
    auto ps = run({"ps", "-A", "-o", "pid=", "-o", "ppid=", "-o", "stat="});
    if (ps.status != 0) throw std::runtime_error("ps failed: " + ps.output);
    std::vector<pid_t> zombies;
    std::istringstream lines(ps.output);
    long pid = 0, ppid = 0;
    std::string state;
    while (lines >> pid >> ppid >> state)
        if (ppid == parent && state.front() == 'Z') zombies.push_back(static_cast<pid_t>(pid));
    return zombies;
}

}  // namespace support
