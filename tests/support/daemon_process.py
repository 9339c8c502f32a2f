"""The built daemon as a child process on a free loopback port, for the Python tests and benchmarks.

    daemon = Daemon(path)                        # a scratch HOME of its own, removed by stop()
    daemon = Daemon(path, home, env)             # the caller's HOME and complete environment
    status, answer = daemon.request("GET", "/status")
    daemon.stop()

HOME gets a loopback relay-url (the built-in relay is a public service); the daemon runs in HOME,
so its own directory and PWD differ from every session's, as for a login service.
"""

import http.client
import json
import os
import resource
import shutil
import socket
import subprocess
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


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
    """path: the daemon (default build/mosswell-daemon). home: None for a scratch one. env: the
    complete environment (default this process's), to which HOME, the port and `extra_env` are
    added. programs: {name: path} linked into HOME/.local/bin, where the daemon looks first.
    nofile: a limit on open files for the daemon."""

    def __init__(self, path=None, home=None, env=None, programs=None, extra_env=None, nofile=None):
        self.path = os.path.abspath(path or os.path.join(ROOT, "build", "mosswell-daemon"))
        if not os.access(self.path, os.X_OK):
            raise SystemExit("build the daemon first: cmake -S . -B build && cmake --build build")
        self.owns_home = home is None
        self.home = home or tempfile.mkdtemp(prefix="mosswell-daemon-")
        for name, target in (programs or {}).items():
            os.makedirs(os.path.join(self.home, ".local", "bin"), exist_ok=True)
            link = os.path.join(self.home, ".local", "bin", name)
            if not os.path.lexists(link):
                os.symlink(target, link)
        os.makedirs(os.path.join(self.home, ".kestrin"), exist_ok=True)
        with open(os.path.join(self.home, ".kestrin", "relay-url"), "w", encoding="utf-8") as f:
            f.write("http://127.0.0.1:9")
        self.port = free_port()
        self.tls_port = free_port()  # a port of its own, so daemons side by side never share one
        full = dict(os.environ if env is None else env)
        full.update(HOME=self.home, NO_COLOR="1", MOSSWELL_BIND_ADDR="127.0.0.1:%d" % self.port,
                    MOSSWELL_TLS_BIND_ADDR="127.0.0.1:%d" % self.tls_port)
        full.update(extra_env or {})

        def limit():
            if nofile:
                resource.setrlimit(resource.RLIMIT_NOFILE, (nofile, nofile))

        self.log_path = os.path.join(self.home, "daemon.log")
        self._out = open(self.log_path, "wb")
        self.proc = subprocess.Popen([self.path], cwd=self.home, env=full, stdin=subprocess.DEVNULL,
                                     stdout=self._out, stderr=subprocess.STDOUT,
                                     preexec_fn=limit if nofile else None)
        token = os.path.join(self.home, ".kestrin", "pairing-token")
        wait_until("the daemon to listen", lambda: self._listening() and os.path.exists(token), timeout=30, step=0.05)
        with open(token, encoding="utf-8") as f:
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
            self.proc.kill()
        self.proc.wait()
        self._out.close()
        if self.owns_home:
            shutil.rmtree(self.home, ignore_errors=True)

    def log(self):
        with open(self.log_path, encoding="utf-8", errors="replace") as f:
            return f.read()

    def request(self, method, target, body=None, timeout=30):
        """One request with a JSON body (when given); returns (status, the JSON answer or None)."""
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout)
        headers = {"Authorization": "Bearer " + self.token}
        if body is not None:
            body = json.dumps(body)
            headers["Content-Type"] = "application/json"
        conn.request(method, target, body=body, headers=headers)
        res = conn.getresponse()
        data = res.read()
        conn.close()
        return res.status, json.loads(data) if data else None

    def get(self, target, timeout=30):
        status, body = self.request("GET", target, timeout=timeout)
        assert status == 200, (target, status, body)
        return body

    def wait(self, what, target, ready, timeout=90):
        """GET target until it answers 200 with a value ready(value) holds for; returns that value."""
        def check():
            status, value = self.request("GET", target)
            return value if status == 200 and ready(value) else None
        try:
            return wait_until(what, check, timeout=timeout)
        except AssertionError as e:
            raise AssertionError("%s\n%s" % (e, self.log()[-3000:])) from None
