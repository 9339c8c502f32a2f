#!/usr/bin/env python3
"""Checks the API description against the running daemon.

Starts the real daemon on a free loopback port with a temporary HOME holding real fixtures (a git
repository, Claude Code and Codex logs, a tidewright database made with sqlite3, a recording
stand-in for the claude program), sends every documented operation good and bad requests, and
validates each answer against the description: the status must be documented, the content type
must be one the description names for it, and the body must fit that schema. It also checks that
the description has exactly the methods the daemon routes on each path, and that the version is
the build's.

Usage: openapi_answers_test.py docs/openapi.yaml path/to/mosswell-daemon VERSION
"""
import base64
import copy
import http.client
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
from datetime import datetime, timezone

import yaml
from jsonschema import Draft202012Validator

METHODS = ("get", "post", "patch", "delete", "put")


def resolve_refs(node, root):
    """The document with every local $ref replaced by a copy of its target (siblings kept)."""
    if isinstance(node, list):
        return [resolve_refs(n, root) for n in node]
    if not isinstance(node, dict):
        return node
    if "$ref" in node:
        target = root
        for part in node["$ref"].lstrip("#/").split("/"):
            target = target[part]
        merged = copy.deepcopy(resolve_refs(target, root))
        for k, v in node.items():
            if k != "$ref":
                merged[k] = resolve_refs(v, root)
        return merged
    return {k: resolve_refs(v, root) for k, v in node.items()}


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def run(argv, cwd=None, env=None):
    subprocess.run(argv, cwd=cwd, env=env, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


def write(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)


class ApiCheck:
    def __init__(self, doc_path, daemon_path, version):
        with open(doc_path, encoding="utf-8") as f:
            raw = yaml.safe_load(f)
        self.raw = raw
        self.doc = resolve_refs(raw, raw)
        self.daemon_path = os.path.abspath(daemon_path)
        self.version = version
        self.failures = []
        self.checked = 0
        self.exercised = {}  # (template, method) -> statuses seen
        self.templates = [(t, re.compile("^" + re.sub(r"\{[^/]+\}", "[^/]+", t) + "$")) for t in self.doc["paths"]]

    def fail(self, what):
        self.failures.append(what)
        print("FAIL: " + what, file=sys.stderr)

    # --- the daemon ---------------------------------------------------------------------------
    def start(self, home):
        self.home = home
        self.port = free_port()
        write(os.path.join(home, ".kestrin", "relay-url"), "http://127.0.0.1:9")
        env = {k: v for k, v in os.environ.items() if k != "XDG_CONFIG_HOME"}
        env.update(HOME=home, NO_COLOR="1", MOSSWELL_BIND_ADDR="127.0.0.1:%d" % self.port,
                   MOSSWELL_TLS_BIND_ADDR="127.0.0.1:%d" % free_port())
        self.out = open(os.path.join(home, "daemon.log"), "wb")
        self.proc = subprocess.Popen([self.daemon_path], cwd=home, env=env, stdout=self.out, stderr=subprocess.STDOUT)
        deadline = time.time() + 15
        while time.time() < deadline:
            if self.proc.poll() is not None:
                raise SystemExit("daemon exited: " + self.log())
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                break
            except OSError:
                time.sleep(0.05)
        with open(os.path.join(home, ".kestrin", "pairing-token"), encoding="utf-8") as f:
            self.token = f.read().strip()

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGKILL)
            self.proc.wait()
        self.out.close()

    def log(self):
        with open(os.path.join(self.home, "daemon.log"), encoding="utf-8", errors="replace") as f:
            return f.read()

    # --- requests -------------------------------------------------------------------------------
    def send(self, method, target, body=None, content_type="application/json", auth=True):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=30)
        headers = {}
        if auth:
            headers["Authorization"] = "Bearer " + self.token
        if body is not None:
            if not isinstance(body, (bytes, str)):
                body = json.dumps(body)
            if content_type:
                headers["Content-Type"] = content_type
        conn.request(method, target, body=body, headers=headers)
        res = conn.getresponse()
        data = res.read()
        conn.close()
        return res.status, {k.lower(): v for k, v in res.getheaders()}, data

    def template_of(self, target):
        path = target.split("?", 1)[0]
        for template, pattern in self.templates:
            if pattern.match(path):
                return template
        return None

    def call(self, method, target, body=None, expect=None, **kw):
        """Sends a request, validates the answer against the description and returns it."""
        status, headers, data = self.send(method, target, body, **kw)
        where = "%s %s -> %d" % (method, target[:80], status)
        self.checked += 1
        template = self.template_of(target)
        op = self.doc["paths"].get(template, {}).get(method.lower()) if template else None
        if op is None:
            self.fail(where + ": no such operation in the description")
            return status, None
        self.exercised.setdefault((template, method.lower()), set()).add(status)
        if expect is not None and status != expect:
            self.fail("%s: expected %d; body %r" % (where, expect, data[:300]))
        response = op["responses"].get(str(status))
        if response is None:
            self.fail("%s: status not documented; body %r" % (where, data[:300]))
            return status, None
        content = response.get("content")
        if not content:
            if data:
                self.fail("%s: documented without a body, got %r" % (where, data[:300]))
            return status, None
        ctype = headers.get("content-type", "")
        media = ctype.split(";")[0].strip()
        if media not in content:
            self.fail("%s: content type %r not documented (%s)" % (where, ctype, ", ".join(content)))
            return status, None
        if media == "application/json":
            try:
                value = json.loads(data)
            except ValueError as e:
                self.fail("%s: not JSON: %s" % (where, e))
                return status, None
            # Compact, members sorted: the wire form clients may rely on.
            canonical = json.dumps(value, separators=(",", ":"), sort_keys=True, ensure_ascii=False)
            if canonical.encode() != data:
                self.fail("%s: not compact JSON with sorted members: %r" % (where, data[:300]))
        else:
            if not ctype.startswith("text/plain; charset=utf-8"):
                self.fail("%s: text answer with content type %r" % (where, ctype))
            value = data.decode("utf-8")
        errors = sorted(Draft202012Validator(content[media]["schema"]).iter_errors(value), key=str)
        for e in errors[:5]:
            self.fail("%s: %s at %s" % (where, e.message[:300], "/".join(map(str, e.absolute_path))))
        return status, value

    def call_stream(self, target, last_event_id):
        """A streamed answer: the head and what arrives in a second, then the connection is dropped."""
        sock = socket.create_connection(("127.0.0.1", self.port), timeout=5)
        sock.sendall(("GET %s HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer %s\r\nLast-Event-ID: %s\r\n\r\n"
                      % (target, self.token, last_event_id)).encode())
        sock.settimeout(1)
        data = b""
        try:
            while True:
                piece = sock.recv(65536)
                if not piece:
                    break
                data += piece
        except socket.timeout:
            pass
        sock.close()
        self.checked += 1
        head, _, body = data.partition(b"\r\n\r\n")
        lines = head.decode("latin-1").split("\r\n")
        status = int(lines[0].split(" ")[1]) if lines and len(lines[0].split(" ")) > 1 else 0
        template = self.template_of(target)
        self.exercised.setdefault((template, "get"), set()).add(status)
        op = self.doc["paths"][template]["get"]
        content = op["responses"].get(str(status), {}).get("content", {})
        ctype = next((l.split(":", 1)[1].strip() for l in lines if l.lower().startswith("content-type:")), "")
        if status != 200 or ctype not in content:
            self.fail("GET %s: stream answered %d with %r" % (target, status, ctype))
        for event in body.decode("utf-8", "replace").split("\n\n"):
            data_lines = [l[6:] for l in event.split("\n") if l.startswith("data: ")]
            if not data_lines:
                continue
            value = json.loads("\n".join(data_lines))
            schema = resolve_refs(self.doc["components"]["schemas"]["Event"], self.doc)
            for e in list(Draft202012Validator(schema).iter_errors(value))[:3]:
                self.fail("GET %s: event %s" % (target, e.message[:300]))

    def wait_for(self, what, target, ready, timeout=30):
        deadline = time.time() + timeout
        while True:
            status, headers, data = self.send("GET", target)
            value = json.loads(data) if status == 200 else None
            if value is not None and ready(value):
                return
            if time.time() > deadline:
                raise SystemExit("timed out waiting for %s: %r\n%s" % (what, data[:500], self.log()))
            time.sleep(0.2)


def make_fixtures(home):
    """A git repository, Claude Code and Codex logs of today, a tidewright database, and a claude
    program in ~/.local/bin that records its arguments."""
    repo = os.path.join(home, "project")
    os.makedirs(repo)
    git_env = dict(os.environ, GIT_AUTHOR_NAME="t", GIT_AUTHOR_EMAIL="t@example.invalid",
                   GIT_COMMITTER_NAME="t", GIT_COMMITTER_EMAIL="t@example.invalid", HOME=home)
    run(["git", "init", "-q", "-b", "main"], cwd=repo, env=git_env)
    write(os.path.join(repo, "README"), "hello\n")
    run(["git", "add", "README"], cwd=repo, env=git_env)
    run(["git", "commit", "-q", "-m", "First commit"], cwd=repo, env=git_env)
    write(os.path.join(repo, "untracked"), "dirty\n")

    now = datetime.now(timezone.utc).strftime("%Y-%m-%dT%H:%M:%S.%fZ")
    claude_dir = os.path.join(home, ".claude", "projects", repo.replace("/", "-"))
    lines = [
        {"type": "user", "cwd": repo, "timestamp": now,
         "message": {"role": "user", "content": [{"type": "text", "text": "prepare the rocket launch"}]}},
        {"type": "assistant", "cwd": repo, "timestamp": now,
         "message": {"role": "assistant", "content": [{"type": "text", "text": "rocket is ready"}],
                     "usage": {"input_tokens": 12, "output_tokens": 5, "cache_read_input_tokens": 3}}},
    ]
    write(os.path.join(claude_dir, "claude-one.jsonl"), "".join(json.dumps(l) + "\n" for l in lines))

    day = datetime.now(timezone.utc).strftime("%Y/%m/%d")
    codex = [
        {"type": "session_meta", "payload": {"id": "codex-one", "cwd": repo, "timestamp": now}},
        {"type": "event_msg", "timestamp": now, "payload": {"type": "agent_message", "text": "rocket from codex"}},
    ]
    write(os.path.join(home, ".codex", "sessions", day, "rollout-one.jsonl"),
          "".join(json.dumps(l) + "\n" for l in codex))
    # A session header without a working directory.
    write(os.path.join(home, ".codex", "sessions", day, "rollout-two.jsonl"),
          json.dumps({"type": "session_meta", "payload": {"id": "no-cwd"}}) + "\n")

    db = os.path.join(home, ".config", "mantlet", "mantlet.db")
    os.makedirs(os.path.dirname(db))
    run(["sqlite3", db,
         "CREATE TABLE sessions (session_id TEXT, workspace TEXT, title TEXT, model TEXT, agent TEXT,"
         " n_msgs INTEGER, updated_at TEXT, archived INTEGER, pinned INTEGER);"
         "INSERT INTO sessions VALUES ('tide-one', '%s', 'Tide', 'm', 'a', 1, '%s', 0, 0);" % (repo, now)])

    recorder = os.path.join(home, ".local", "bin", "claude")
    # A run with a permission hook stays a while, so that its hook can be called.
    write(recorder, '#!/bin/sh\nprintf "%s\\n" "$@" >> "$HOME/claude-calls"\n'
                    'case "$*" in *--settings*) sleep 5;; esac\n')
    os.chmod(recorder, 0o755)
    return repo


def main():
    doc_path, daemon_path, version = sys.argv[1:4]
    check = ApiCheck(doc_path, daemon_path, version)
    home = tempfile.mkdtemp(prefix="mosswell_openapi_")
    try:
        repo = make_fixtures(home)
        check.start(home)
        try:
            exercise(check, repo)
        finally:
            check.stop()
    finally:
        shutil.rmtree(home, ignore_errors=True)

    print("%d answers checked, %d problems" % (check.checked, len(check.failures)))
    if check.failures:
        sys.exit(1)


def exercise(c, repo):
    doc = c.doc
    if doc["info"]["version"] != c.version:
        c.fail("description version %s is not the build's %s" % (doc["info"]["version"], c.version))
    _, status = c.call("GET", "/status", expect=200)
    if status and status.get("version") != c.version:
        c.fail("/status names version %s, the build is %s" % (status.get("version"), c.version))
    c.call("GET", "/capabilities", expect=200)

    # The daemon routes exactly the documented methods on every documented path.
    for template, item in doc["paths"].items():
        target = re.sub(r"\{[^/]+\}", "x", template)
        documented = {m.upper() for m in METHODS if m in item}
        if "GET" in documented:
            documented.add("HEAD")
        for method in METHODS:
            if method in item:
                continue
            status, headers, _ = c.send(method.upper(), target, body="{}" if method in ("post", "patch", "put") else None)
            allow = {m.strip() for m in headers.get("allow", "").split(",") if m.strip()}
            if status != 405 or allow != documented:
                c.fail("%s %s: expected 405 allowing %s, got %d allowing %s"
                       % (method.upper(), target, sorted(documented), status, sorted(allow)))
        # Without the token, every operation is refused as documented.
        for method in METHODS:
            if method in item:
                body = {} if method in ("post", "patch") else None
                c.call(method.upper(), target, body=body, auth=False, expect=401)

    # Monitors: wait for the first cycles so the lists hold real entries.
    c.call("POST", "/repos/watch", {"path": repo}, expect=201)
    c.wait_for("processes with ports", "/processes",
               lambda v: any(p["pid"] == c.proc.pid and c.port in p["ports"] for p in v["processes"]))
    c.wait_for("sessions", "/sessions", lambda v: len(v["sessions"]) >= 4)
    c.wait_for("repository state", "/repos", lambda v: len(v["repos"]) == 1, timeout=40)
    c.call("GET", "/processes", expect=200)
    c.call("GET", "/repos", expect=200)
    _, sessions = c.call("GET", "/sessions", expect=200)
    kinds = {s["agentType"] for s in (sessions or {}).get("sessions", [])}
    if not {"claude", "codex", "tidewright"} <= kinds:
        c.fail("fixtures did not give claude, codex and tidewright sessions: %s" % sorted(kinds))
    c.call("POST", "/repos/watch", {"nopath": 1}, expect=400)
    c.call("POST", "/repos/watch", "{not json", expect=400)
    c.call("POST", "/repos/watch", {"path": repo}, content_type="text/plain", expect=415)
    c.call("POST", "/repos/watch", "x" * (2 * 1024 * 1024 + 1), expect=413)

    # Sessions and acting on them.
    c.call("GET", "/sessions/claude-one", expect=200)
    c.call("GET", "/sessions/codex-one", expect=200)
    c.call("GET", "/sessions/tide-one", expect=200)
    c.call("GET", "/sessions/nothing-here", expect=404)
    c.call("GET", "/sessions/%FF", expect=400)
    c.call("POST", "/sessions/claude-one/messages", {"message": "launch it"}, expect=202)
    c.call("POST", "/sessions/claude-one/messages",
           {"message": "see picture", "imageData": base64.b64encode(b"\xff\xd8\xff\xe0 not much").decode()},
           expect=202)
    c.call("POST", "/sessions/claude-one/messages", {"message": "   "}, expect=400)
    c.call("POST", "/sessions/claude-one/messages", {"message": "x", "imageData": "not base64!"}, expect=400)
    c.call("POST", "/sessions/no-cwd/messages", {"message": "x"}, expect=400)
    c.call("POST", "/sessions/nothing-here/messages", {"message": "x"}, expect=404)
    c.call("POST", "/sessions/tide-one/messages", {"message": "x"}, expect=501)
    c.call("POST", "/sessions/claude-one/messages", {"imageData": None}, expect=422)
    c.call("POST", "/sessions/claude-one/messages", "[1,", expect=400)
    c.call("POST", "/sessions/%FF/messages", {"message": "x"}, expect=400)
    c.call("POST", "/sessions/claude-one/messages", {"message": "x"}, content_type=None, expect=415)
    c.call("POST", "/sessions/claude-one/messages", "x" * (2 * 1024 * 1024 + 1), expect=413)
    # The body limit caps an image's base64 text: 1.5 MiB of image still fits.
    big_image = base64.b64encode(b"\xff" * (3 * 512 * 1024 - 1024)).decode()
    c.call("POST", "/sessions/claude-one/messages", {"message": "big", "imageData": big_image}, expect=202)

    c.call("POST", "/conversations", {"agentType": "claude", "cwd": repo},
           expect=201 if sys.platform == "darwin" else 500)
    c.call("POST", "/conversations", {"agentType": "claude", "cwd": repo + "/missing"}, expect=400)
    c.call("POST", "/conversations", {"agentType": "vim", "cwd": repo}, expect=400)
    c.call("POST", "/conversations", {"agentType": "claude"}, expect=422)
    c.call("POST", "/conversations", "nope", expect=400)
    c.call("POST", "/conversations", {"agentType": "claude", "cwd": repo}, content_type="text/plain", expect=415)
    c.call("POST", "/conversations", "x" * (2 * 1024 * 1024 + 1), expect=413)

    # Search.
    _, found = c.call("GET", "/search?q=rocket", expect=200)
    if not (found or {}).get("results"):
        c.fail("search for 'rocket' found nothing")
    c.call("GET", "/search?q=ROCKET&limit=1", expect=200)
    c.call("GET", "/search?q=nothing%20like%20this", expect=200)
    c.call("GET", "/search", expect=400)
    c.call("GET", "/search?q=a&limit=many", expect=400)

    # Task board.
    _, created = c.call("POST", "/tasks", {"title": "First"}, expect=201)
    c.call("POST", "/tasks", {"title": "Second", "description": "d", "repoPath": repo, "imageData": "aGk="},
           expect=201)
    c.call("POST", "/tasks", {"description": "no title"}, expect=422)
    c.call("POST", "/tasks", {"title": None}, expect=422)
    c.call("POST", "/tasks", "{", expect=400)
    c.call("POST", "/tasks", {"title": "x"}, content_type="text/plain", expect=415)
    c.call("POST", "/tasks", "x" * (2 * 1024 * 1024 + 1), expect=413)
    task_id = (created or {}).get("id", "missing")
    c.call("PATCH", "/tasks/" + task_id, {"status": "doing", "assignedSessionId": "claude-one"}, expect=200)
    c.call("PATCH", "/tasks/nothing-here", {"status": "doing"}, expect=404)
    c.call("PATCH", "/tasks/" + task_id, {"status": 3}, expect=422)
    c.call("PATCH", "/tasks/" + task_id, "{]", expect=400)
    c.call("PATCH", "/tasks/%FF", {}, expect=400)
    c.call("PATCH", "/tasks/" + task_id, {}, content_type="text/plain", expect=415)
    c.call("PATCH", "/tasks/" + task_id, "x" * (2 * 1024 * 1024 + 1), expect=413)
    _, tasks = c.call("GET", "/tasks", expect=200)
    if len((tasks or {}).get("tasks", [])) != 2:
        c.fail("the board should list two tasks: %r" % tasks)
    c.call("DELETE", "/tasks/" + task_id, expect=200)
    c.call("DELETE", "/tasks/" + task_id, expect=404)
    c.call("DELETE", "/tasks/%FF", expect=400)

    # Push subscriptions (the browser's object; the endpoint is never called here).
    _, key = c.call("GET", "/push/key", expect=200)
    point = (key or {}).get("publicKey", "")
    sub = {"endpoint": "https://push.example.invalid/s/1", "keys": {"p256dh": point, "auth": "BTBZMqHH6r4Tts7J_aSIgg"}}
    _, made = c.call("POST", "/push/subscriptions", sub, expect=201)
    c.call("POST", "/push/subscriptions", dict(sub, events=["approval.requested", "run.finished"]), expect=200)
    c.call("POST", "/push/subscriptions", dict(sub, endpoint="http://push.example.invalid/s"), expect=400)
    c.call("POST", "/push/subscriptions", "{", expect=400)
    c.call("GET", "/push/subscriptions", expect=200)
    c.call("DELETE", "/push/subscriptions/" + (made or {}).get("id", "x"), expect=200)
    c.call("DELETE", "/push/subscriptions/nothing-here", expect=404)

    # Runs, approvals and events. The recording claude ends at once, so no request waits.
    _, started = c.call("POST", "/sessions/claude-one/messages", {"message": "run", "approvals": "cli"}, expect=202)
    c.call("POST", "/sessions/claude-one/messages", {"message": "x", "approvals": "phone"}, expect=400)
    c.call("POST", "/sessions/claude-one/messages", {"message": "x", "approvals": 2}, expect=422)
    # Codex's remote runs go through its own server, which is not installed here.
    c.call("POST", "/sessions/codex-one/messages", {"message": "x", "approvals": "remote"}, expect=500)
    run_id = (started or {}).get("runId", "missing")
    c.wait_for("the run to end", "/runs/" + run_id, lambda v: v["status"] in ("finished", "failed"))
    c.call("GET", "/runs", expect=200)
    c.call("GET", "/runs/" + run_id, expect=200)
    c.call("GET", "/runs/nothing-here", expect=404)
    c.call("GET", "/runs/%FF", expect=400)
    c.call("GET", "/approvals", expect=200)
    c.call("GET", "/agents", expect=200)
    # A remote run whose hook is called as Claude Code calls it: the request waits until decided.
    c.call("POST", "/sessions/claude-one/messages", {"message": "hook", "approvals": "remote"}, expect=202)
    calls = os.path.join(c.home, "claude-calls")
    deadline = time.time() + 10
    hook = None
    while hook is None and time.time() < deadline:
        lines = open(calls).read().split("\n") if os.path.exists(calls) else []
        if "--settings" in lines:
            settings = json.loads(lines[lines.index("--settings") + 1])
            hook = settings["hooks"]["PermissionRequest"][0]["hooks"][0]["url"]
        else:
            time.sleep(0.1)
    if hook is None:
        c.fail("the remote run was not given its hook")
    else:
        import threading
        answer = {}

        def call_hook():
            conn = http.client.HTTPConnection("127.0.0.1", c.port, timeout=30)
            conn.request("POST", hook.split(str(c.port), 1)[1], body=json.dumps(
                {"tool_name": "Bash", "tool_input": {"command": "true"}, "cwd": repo}),
                headers={"Content-Type": "application/json"})
            answer["body"] = conn.getresponse().read()
            conn.close()

        t = threading.Thread(target=call_hook)
        t.start()
        c.wait_for("a pending approval", "/approvals", lambda v: v["approvals"])
        _, pending = c.call("GET", "/approvals", expect=200)
        approval_id = (pending or {}).get("approvals", [{}])[0].get("id", "missing")
        c.call("POST", "/approvals/" + approval_id, {"decision": "allow"}, expect=200)
        c.call("POST", "/approvals/" + approval_id, {"decision": "deny"}, expect=409)
        t.join()
        if b'"behavior":"allow"' not in answer.get("body", b""):
            c.fail("the hook was not answered with the decision: %r" % answer.get("body"))
    # A new session in a known folder; with a hook the recording claude stays, so it can be stopped.
    _, fresh = c.call("POST", "/runs", {"agentType": "claude", "cwd": repo, "message": "new one",
                                        "approvals": "remote"}, expect=202)
    fresh_id = (fresh or {}).get("runId", "missing")
    c.call("POST", "/runs/%s/stop" % fresh_id, expect=202)
    c.wait_for("the stopped run", "/runs/" + fresh_id, lambda v: v["status"] == "stopped")
    c.call("POST", "/runs/%s/stop" % fresh_id, expect=409)
    c.call("POST", "/runs/nothing-here/stop", expect=404)
    c.call("POST", "/runs/%FF/stop", expect=400)
    c.call("POST", "/runs", {"agentType": "claude", "cwd": repo + "/missing", "message": "x"}, expect=400)
    c.call("POST", "/runs", {"agentType": "tidewright", "cwd": repo, "message": "x"}, expect=501)
    c.call("POST", "/runs", {"agentType": "claude", "cwd": repo}, expect=422)
    c.call("POST", "/runs", "{", expect=400)
    c.call("POST", "/runs", {"agentType": "claude"}, content_type="text/plain", expect=415)
    c.call("POST", "/approvals/nothing-here", {"decision": "allow"}, expect=404)
    c.call("POST", "/approvals/nothing-here", {"decision": "maybe"}, expect=400)
    c.call("POST", "/approvals/nothing-here", {"message": "x"}, expect=422)
    c.call("POST", "/approvals/nothing-here", "{", expect=400)
    c.call("POST", "/approvals/nothing-here", {"decision": "deny"}, content_type="text/plain", expect=415)
    c.call("POST", "/approvals/nothing-here", "x" * (2 * 1024 * 1024 + 1), expect=413)
    _, now = c.call("GET", "/events", expect=200)
    c.call("GET", "/events?after=0&wait=0", expect=200)
    c.call("GET", "/events?after=%d&wait=1" % (now or {}).get("next", 0), expect=200)
    c.call("GET", "/events?after=0&wait=26", expect=400)
    c.call("GET", "/events?after=minus", expect=400)
    c.call_stream("/events/stream", "0")

    # Activity: the first answer starts the refresh, later ones carry the summary.
    c.call("GET", "/project-activity", expect=200)
    c.wait_for("activity", "/project-activity", lambda v: not v["refreshing"], timeout=60)
    _, activity = c.call("GET", "/project-activity", expect=200)
    if not (activity or {}).get("projects"):
        c.fail("activity lists no project for the fixture logs")

    # Every documented operation was exercised with a success, or with the failure this platform gives.
    for template, item in doc["paths"].items():
        for method in METHODS:
            if method not in item:
                continue
            seen = c.exercised.get((template, method), set())
            ok = any(200 <= s < 300 for s in seen) or (template == "/conversations" and 500 in seen)
            if not ok:
                c.fail("%s %s never answered with success (saw %s)" % (method.upper(), template, sorted(seen)))


if __name__ == "__main__":
    main()
