"""What the tests of the agents' real CLIs share: a scratch folder with the CLI's HOME and a working
folder named with "-", "_" and ".", the model stand-in, and the built daemon started on that HOME.

    with AgentSetup("codex", daemon_path, script, prefix="mosswell-codex-") as t:
        run = t.run                                   # the CLI's environment and argv (agents.py)
        subprocess.run(run.first("hello"), env=dict(run.env, PWD=t.work), cwd=t.work, ...)
        daemon = t.start_daemon({"codex": agents.binary("codex")})
        ...

The daemon gets the CLI's environment (its stand-in URL, HOME, PATH with node), so that the
follow-ups it starts reach the same stand-in; the CLI itself is linked into HOME/.local/bin, the
first place the daemon looks for an agent's program. Everything is stopped on leaving; the folder
is removed only when the test passed, so that a failure leaves its logs to read.
"""

import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))

import agents  # noqa: E402
import daemon_process  # noqa: E402
from daemon_process import wait_until  # noqa: E402,F401  (for the tests)


class Daemon(daemon_process.Daemon):
    """The daemon on a CLI's HOME, with the questions the agent tests ask it."""

    def __init__(self, path, home, env, programs):
        super().__init__(path, home, env, programs)

    def session(self, session_id):
        status, body = self.request("GET", "/sessions/" + session_id)
        return body if status == 200 else None

    def activity(self, project_path):
        """The project's entry once a refresh that started after this call has finished."""
        self.get("/project-activity")

        def done():
            answer = self.get("/project-activity")
            if answer.get("refreshing"):
                return None
            return [p for p in answer["projects"] if p["projectPath"] == project_path] or [None]
        found = wait_until("an activity refresh", done, timeout=60)
        return found[0]


class AgentSetup:
    """agent, version: the CLI (a pinned version, the current one by default). script: the
    stand-in's. git: the working folder is made a repository."""

    def __init__(self, agent, daemon_path, script, prefix, version=None, git=False):
        self.agent = agent
        self.daemon_path = daemon_path
        self.script = script
        self.version = version
        self.root = tempfile.mkdtemp(prefix=prefix)
        self.home = os.path.join(self.root, "home")
        self.work = os.path.join(self.root, "my-app_v2.0")
        self.record = os.path.join(self.root, "requests.jsonl")
        os.makedirs(self.work)
        if git:
            subprocess.run(["git", "init", "-q", self.work], check=True)
        self.standin = None
        self.daemon = None
        self.run = None

    def __enter__(self):
        self.standin = agents.Standin.start(script=self.script, record=self.record)
        self.run = agents.prepare(self.agent, self.home, self.standin.url, self.version)
        return self

    def start_daemon(self, programs=None, env=None):
        """Starts the daemon (stopping the one before) with the CLI's environment or `env`."""
        if self.daemon:
            self.daemon.stop()
            self.daemon = None
        self.daemon = Daemon(self.daemon_path, self.home, env or self.run.env, programs or {})
        return self.daemon

    def requests(self):
        return agents.requests(self.record)

    def __exit__(self, kind, *rest):
        if self.daemon:
            self.daemon.stop()
        self.standin.stop()
        if kind is None:
            subprocess.run(["rm", "-rf", self.root])


def running(needle):
    """Processes whose command line holds `needle` (POSIX ps, as on macOS)."""
    out = subprocess.run(["ps", "-eo", "pid=,args="], capture_output=True, text=True, errors="replace").stdout
    found = []
    for line in out.splitlines():
        pid, _, cmd = line.strip().partition(" ")
        if pid.isdigit() and needle in cmd and "daemon_client" not in cmd and int(pid) != os.getpid():
            found.append(int(pid))
    return found
