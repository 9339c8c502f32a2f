#pragma once
// Continuing an agent's session by running its own command-line program.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <sys/types.h>

#include <nlohmann/json.hpp>

#include "api/response.hpp"
#include "models.hpp"
#include "runs.hpp"
#include "util/result.hpp"

namespace approvals {
class Board;
}
namespace platform {
class Child;
}

namespace api {

inline constexpr std::size_t kMaxImageBytes = 15 * 1024 * 1024;

// Where agent_executable looks, in order.
std::vector<std::filesystem::path> agent_search_dirs(const std::optional<std::filesystem::path>& home);
// The first existing regular file dir/name (a link to one counts), else the bare name.
std::string agent_executable_in(std::string_view name, const std::vector<std::filesystem::path>& dirs);
std::string agent_executable(std::string_view name);

// "session-{id}-{uuid}.jpg" where every byte of id outside [A-Za-z0-9._-] becomes "_": the id
// comes from other programs' files and must not steer the file out of the attachments directory.
std::string attachment_file_name(std::string_view id, std::string_view uuid);

// How an agent run is recorded: the daemon's runs and, for remote approvals, the hook the agent
// calls. Without one (tests of the command line alone) the agent is started detached.
class RunControl {
public:
    virtual ~RunControl() = default;
    struct Begun {
        std::string run_id;
        std::string hook_url;  // remote approvals only
    };
    struct Info {
        std::string session_id;  // empty while a new session's is not known
        models::AgentType agent_type = models::AgentType::Claude;
        std::string cwd;
        std::string message;
        bool new_session = false;
    };
    // Records a run about to start; an error text when it cannot be.
    virtual util::Result<Begun> begin(const Info& info, runs::Approvals approvals) = 0;
    virtual void failed(const std::string& run_id) = 0;
    // The child runs and is reaped by the run (its output is not the daemon's to read).
    virtual void started(const std::string& run_id, pid_t pid) = 0;
    // The child runs; the run keeps the tail of its output and reaps it.
    virtual void started(const std::string& run_id, platform::Child child) = 0;
    // The run's session is known (a new session under an identifier chosen for it).
    virtual void learned_session(const std::string& run_id, const std::string& session_id) = 0;
    // The run as the API shows it.
    virtual nlohmann::json describe(const std::string& run_id) const = 0;
    // A run whose program the daemon stops itself once the turn is done (a server, reaped by its
    // driver): `began` records its process (which a stop signals), `ended` its end with the exit
    // status the daemon decided.
    struct Served {
        std::function<void(pid_t)> began;
        std::function<void(std::optional<int>)> ended;
    };
    virtual Served started_served(const std::string& run_id) = 0;
    // Seconds the agent waits for the hook's answer: longer than the daemon waits for a decision.
    virtual int hook_timeout_secs() const = 0;
    // Where permission requests the daemon receives itself wait (a Codex run's, through its server).
    virtual std::shared_ptr<approvals::Board> board() const { return nullptr; }
};

// The program name and arguments that start the agent of a session for `message` (which each agent
// takes on its standard input).
std::optional<std::pair<std::string_view, std::vector<std::string>>> agent_command(models::AgentType type,
                                                                                   const std::string& id,
                                                                                   const std::string& message);

struct MessageContext {
    std::filesystem::path attachments_dir;
    std::function<std::string(std::string_view)> executable;  // program name -> what to start
    runs::Approvals approvals = runs::Approvals::Cli;
    RunControl* runs = nullptr;
};

// The "approvals" member of a message body: absent or null is "cli"; another text is refused.
std::optional<runs::Approvals> parse_approvals(const std::optional<std::string>& value);

// The whole of POST /runs once the body has been read and the folders the daemon knows (the
// registered repositories' and the sessions') are listed: a new session of the agent in `cwd`.
struct NewSessionRequest {
    std::string agent_type;
    std::string cwd;
    std::string message;
};
Response start_new_session(const NewSessionRequest& request, const std::vector<std::string>& known_folders,
                           const MessageContext& context);

// The whole of POST /sessions/:id/messages once the body has been read.
Response send_message(const std::vector<models::AgentSession>& sessions, const std::string& id,
                      std::string_view message, const std::optional<std::string>& image_data,
                      const MessageContext& context);

}  // namespace api
