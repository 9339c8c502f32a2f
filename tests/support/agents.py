#!/usr/bin/env python3
"""The agents' real CLIs, run offline against the model stand-in (tests/support/model_standin.py).

As a module:
    standin = agents.Standin.start(script={"turns": [...]}, record="/tmp/t/requests.jsonl")
    run = agents.prepare("claude", home, standin.url)        # writes the CLI's config into home
    argv = run.first("hello")  or  run.resume(session_id, "more")
    subprocess.run(argv, env=run.env, cwd=workdir, stdin=subprocess.DEVNULL, timeout=120)
    standin.stop()

As a program (for tests written in another language), it writes the config and prints one JSON
object {"env": {...}, "first": [argv...], "resume": [argv...]} where the message is the last
argument and "resume" holds the placeholder "{session}" for the session id:
    agents.py prepare claude|codex|opencode --home DIR --url http://127.0.0.1:PORT

The environment returned is complete (nothing is inherited): PATH holds node and the CLI's own
bin folder; HOME and the XDG folders point into the given home, so that nothing outside it is read
or written. Run each CLI with stdin from /dev/null and cwd = PWD = the working folder (OpenCode
does not end when PWD differs from its cwd).
"""

import json
import os
import re
import shutil
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
VERSIONS_FILE = os.path.join(ROOT, "scripts", "agents-version.sh")
STANDIN = os.path.join(HERE, "model_standin.py")

# The model name the stand-in is asked for; any name works, the stand-in echoes it.
MODEL = "standin-model"


def versions():
    """The pinned versions, read from scripts/agents-version.sh (the one place they are set)."""
    out = {}
    with open(VERSIONS_FILE, encoding="utf-8") as f:
        for line in f:
            m = re.match(r"^(claude|codex|opencode|codex_old)_version=(\S+)", line)
            if m:
                out[m.group(1)] = m.group(2)
    return out


def agents_dir():
    cache = os.environ.get("XDG_CACHE_HOME") or os.path.join(os.path.expanduser("~"), ".cache")
    return os.path.join(cache, "mosswell", "agents")


def binary(agent, version=None):
    """Path of the installed CLI (setup.sh installs it), the pinned version unless another pinned
    one is named (versions()["codex_old"]); None when missing."""
    path = os.path.join(agents_dir(), "%s-%s" % (agent, version or versions()[agent]),
                        "node_modules", ".bin", agent)
    return path if os.access(path, os.X_OK) else None


def node_dir():
    node = shutil.which("node")
    return os.path.dirname(os.path.realpath(node)) if node else None


class Run:
    """What it takes to run one CLI: its environment and the argv of a first and a resumed turn."""

    def __init__(self, agent, env, first, resume):
        self.agent = agent
        self.env = env
        self._first = first
        self._resume = resume

    def first(self, message, extra=()):
        return self._first + list(extra) + [message]

    def resume(self, session_id, message, extra=()):
        return [session_id if a == "{session}" else a for a in self._resume] + list(extra) + [message]


def base_env(agent, home, version=None):
    bin_dir = os.path.dirname(binary(agent, version) or os.path.join(agents_dir(), "missing", agent))
    path = [bin_dir]
    if node_dir():
        path.append(node_dir())
    path += ["/usr/local/bin", "/usr/bin", "/bin"]
    return {
        "HOME": home,
        "PATH": ":".join(path),
        "LANG": "C.UTF-8",
        "TERM": "dumb",
        "XDG_CONFIG_HOME": os.path.join(home, ".config"),
        "XDG_DATA_HOME": os.path.join(home, ".local", "share"),
        "XDG_STATE_HOME": os.path.join(home, ".local", "state"),
        "XDG_CACHE_HOME": os.path.join(home, ".cache"),
        "TMPDIR": os.environ.get("TMPDIR", "/tmp"),
    }


def prepare_claude(home, url, version=None):
    env = base_env("claude", home, version)
    env.update({
        "ANTHROPIC_BASE_URL": url,
        "ANTHROPIC_API_KEY": "anything",
        "CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC": "1",
        "DISABLE_TELEMETRY": "1",
        "DISABLE_AUTOUPDATER": "1",
        "DISABLE_ERROR_REPORTING": "1",
    })
    exe = binary("claude", version) or "claude"
    # "--" ends the options: a message starting with "-" stays the prompt.
    return Run("claude", env, [exe, "-p", "--output-format", "json", "--"],
               [exe, "-r", "{session}", "-p", "--output-format", "json", "--"])


def prepare_codex(home, url, version=None):
    env = base_env("codex", home, version)
    env["CODEX_HOME"] = os.path.join(home, ".codex")
    os.makedirs(env["CODEX_HOME"], exist_ok=True)
    # A provider of our own on the Responses API; nothing that would call out (update check,
    # analytics, feedback). Every key here is known to --strict-config of the pinned version.
    with open(os.path.join(env["CODEX_HOME"], "config.toml"), "w", encoding="utf-8") as f:
        f.write('model = "%s"\n'
                'model_provider = "standin"\n'
                'check_for_update_on_startup = false\n'
                '[analytics]\nenabled = false\n'
                '[feedback]\nenabled = false\n'
                '[model_providers.standin]\n'
                'name = "Stand-in"\n'
                'base_url = "%s/v1"\n'
                'wire_api = "responses"\n' % (MODEL, url))
    exe = binary("codex", version) or "codex"
    # Outside a git repository exec refuses to run without --skip-git-repo-check; "--" ends the
    # options (a message "-" alone still means: read stdin).
    common = ["--skip-git-repo-check", "--json"]
    return Run("codex", env, [exe, "exec"] + common + ["--"],
               [exe, "exec"] + common + ["resume", "{session}", "--"])


def prepare_opencode(home, url, version=None):
    env = base_env("opencode", home, version)
    env.update({
        "OPENCODE_DISABLE_AUTOUPDATE": "1",
        "OPENCODE_DISABLE_MODELS_FETCH": "1",
        "OPENCODE_DISABLE_DEFAULT_PLUGINS": "1",
        "OPENCODE_DISABLE_LSP_DOWNLOAD": "1",
        "OPENCODE_DISABLE_SHARE": "1",
        "OPENCODE_DISABLE_EXTERNAL_SKILLS": "1",
        "OPENCODE_DISABLE_CLAUDE_CODE": "1",
        "OPENCODE_DISABLE_PROJECT_CONFIG": "1",
        "OPENCODE_DISABLE_EMBEDDED_WEB_UI": "1",
    })
    config_dir = os.path.join(env["XDG_CONFIG_HOME"], "opencode")
    os.makedirs(config_dir, exist_ok=True)
    config = {
        "$schema": "https://opencode.ai/config.json",
        "autoupdate": False,
        "share": "disabled",
        "model": "standin/" + MODEL,
        "small_model": "standin/" + MODEL,
        "provider": {"standin": {
            "npm": "@ai-sdk/openai-compatible",
            "name": "Stand-in",
            "options": {"baseURL": url + "/v1", "apiKey": "anything", "includeUsage": True},
            "models": {MODEL: {"name": "Stand-in model"}},
        }},
    }
    with open(os.path.join(config_dir, "opencode.json"), "w", encoding="utf-8") as f:
        json.dump(config, f, indent=2)
    exe = binary("opencode", version) or "opencode"
    return Run("opencode", env, [exe, "run", "--format", "json", "--"],
               [exe, "run", "--format", "json", "--session", "{session}", "--"])


PREPARE = {"claude": prepare_claude, "codex": prepare_codex, "opencode": prepare_opencode}


def prepare(agent, home, url, version=None):
    """Writes the agent's config under home (created if missing) and returns its Run, for the
    pinned version or another pinned one."""
    os.makedirs(home, exist_ok=True)
    return PREPARE[agent](home, url.rstrip("/"), version)


class Standin:
    """The model stand-in as a child process."""

    def __init__(self, proc, port):
        self.proc = proc
        self.port = port
        self.url = "http://127.0.0.1:%d" % port

    @classmethod
    def start(cls, script=None, record=None, script_path=None):
        argv = [sys.executable, STANDIN]
        if script is not None:
            script_path = script_path or (record or "/tmp/standin") + ".script.json"
            with open(script_path, "w", encoding="utf-8") as f:
                json.dump(script, f)
        if script_path:
            argv += ["--script", script_path]
        if record:
            argv += ["--record", record]
        proc = subprocess.Popen(argv, stdout=subprocess.PIPE, stdin=subprocess.DEVNULL, text=True)
        line = proc.stdout.readline()
        if not line.strip().isdigit():
            proc.kill()
            proc.wait()
            raise RuntimeError("model stand-in did not start")
        return cls(proc, int(line))

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


def requests(record):
    """The requests the stand-in recorded, oldest first. A last line still being written (no line
    end yet) is left for the next look."""
    if not os.path.exists(record):
        return []
    with open(record, encoding="utf-8") as f:
        return [json.loads(line) for line in f if line.endswith("\n") and line.strip()]


def main():
    import argparse
    p = argparse.ArgumentParser()
    sub = p.add_subparsers(dest="cmd", required=True)
    pp = sub.add_parser("prepare")
    pp.add_argument("agent", choices=sorted(PREPARE))
    pp.add_argument("--home", required=True)
    pp.add_argument("--url", required=True)
    a = p.parse_args()
    run = prepare(a.agent, a.home, a.url)
    print(json.dumps({"env": run.env, "first": run._first, "resume": run._resume}))


if __name__ == "__main__":
    main()
