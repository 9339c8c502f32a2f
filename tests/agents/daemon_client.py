"""The built daemon as a child process, for the tests that run the agents' real CLIs.

The daemon gets the CLI's environment (its stand-in URL, HOME, PATH with node), so that the
follow-ups it starts reach the same stand-in; the CLI itself is linked into HOME/.local/bin, the
first place the daemon looks for an agent's program.
"""

import http.client
import json
import os
import signal
import socket
import subprocess
import time


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_until(what, check, timeout=60, step=0.2):
    """Polls check() until it returns something true; fails with `what` after the deadline."""
    deadline = time.time() + timeout
    last = None
    while time.time() < deadline:
        last = check()
        if last:
            return last
        time.sleep(step)
    raise AssertionError("timed out waiting for %s (last: %r)" % (what, last))


class Daemon:
    def __init__(self, path, home, env, programs):
        self.home = home
        for name, target in programs.items():
            os.makedirs(os.path.join(home, ".local", "bin"), exist_ok=True)
            link = os.path.join(home, ".local", "bin", name)
            if not os.path.lexists(link):
                os.symlink(target, link)
        os.makedirs(os.path.join(home, ".kestrin"), exist_ok=True)
        with open(os.path.join(home, ".kestrin", "relay-url"), "w", encoding="utf-8") as f:
            f.write("http://127.0.0.1:9")  # the built-in relay is a public service
        self.port = free_port()
        full = dict(env)
        full.update(HOME=home, NO_COLOR="1", MOSSWELL_BIND_ADDR="127.0.0.1:%d" % self.port)
        self.log_path = os.path.join(home, "daemon.log")
        self.out = open(self.log_path, "wb")
        # The daemon's own directory and PWD differ from every session's, as for a login service.
        self.proc = subprocess.Popen([os.path.abspath(path)], cwd=home, env=full, stdin=subprocess.DEVNULL, stdout=self.out,
                                     stderr=subprocess.STDOUT)
        wait_until("the daemon to listen", self._listening, timeout=30, step=0.05)
        with open(os.path.join(home, ".kestrin", "pairing-token"), encoding="utf-8") as f:
            self.token = f.read().strip()

    def _listening(self):
        if self.proc.poll() is not None:
            raise AssertionError("daemon exited: " + self.log())
        try:
            socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
            return True
        except OSError:
            return False

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGKILL)
            self.proc.wait()
        self.out.close()

    def log(self):
        with open(self.log_path, encoding="utf-8", errors="replace") as f:
            return f.read()

    def request(self, method, target, body=None):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=30)
        headers = {"Authorization": "Bearer " + self.token}
        if body is not None:
            body = json.dumps(body)
            headers["Content-Type"] = "application/json"
        conn.request(method, target, body=body, headers=headers)
        res = conn.getresponse()
        data = res.read()
        conn.close()
        return res.status, json.loads(data) if data else None

    def get(self, target):
        status, body = self.request("GET", target)
        assert status == 200, (target, status, body)
        return body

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


def running(needle):
    """Processes whose command line holds `needle` (POSIX ps, as on macOS)."""
    out = subprocess.run(["ps", "-eo", "pid=,args="], capture_output=True, text=True, errors="replace").stdout
    found = []
    for line in out.splitlines():
        pid, _, cmd = line.strip().partition(" ")
        if pid.isdigit() and needle in cmd and "daemon_client" not in cmd and int(pid) != os.getpid():
            found.append(int(pid))
    return found
