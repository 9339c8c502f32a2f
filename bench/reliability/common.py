"""Starting the built daemon in a scratch HOME for the reliability benchmarks."""
import os
import resource
import shutil
import socket
import subprocess
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


class Daemon:
    def __init__(self, binary=None, nofile=None):
        self.binary = binary or os.path.join(ROOT, "build", "mosswell-daemon")
        if not os.access(self.binary, os.X_OK):
            raise SystemExit("build the daemon first: cmake -S . -B build && cmake --build build")
        self.home = tempfile.mkdtemp(prefix="mosswell-bench-")
        os.makedirs(os.path.join(self.home, ".kestrin"))
        with open(os.path.join(self.home, ".kestrin", "relay-url"), "w") as f:
            f.write("http://127.0.0.1:9")
        self.port = free_port()
        env = dict(os.environ, HOME=self.home, MOSSWELL_BIND_ADDR=f"127.0.0.1:{self.port}", NO_COLOR="1")

        def limit():
            if nofile:
                resource.setrlimit(resource.RLIMIT_NOFILE, (nofile, nofile))

        self.log = open(os.path.join(self.home, "daemon.log"), "w")
        self.proc = subprocess.Popen([self.binary], env=env, stdout=self.log, stderr=subprocess.STDOUT,
                                     preexec_fn=limit)
        token_file = os.path.join(self.home, ".kestrin", "pairing-token")
        for _ in range(200):
            if os.path.exists(token_file) and self.ready():
                break
            time.sleep(0.05)
        self.token = open(token_file).read().strip()

    def ready(self):
        try:
            socket.create_connection(("127.0.0.1", self.port), timeout=0.2).close()
            return True
        except OSError:
            return False

    def rss_kib(self):
        with open(f"/proc/{self.proc.pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
        return 0

    def request(self, method, path, body=b"", timeout=30.0, content_type="application/json"):
        """One request on a fresh connection; returns (status, body bytes)."""
        s = socket.create_connection(("127.0.0.1", self.port), timeout=timeout)
        try:
            head = (f"{method} {path} HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer {self.token}\r\n"
                    f"Content-Type: {content_type}\r\nContent-Length: {len(body)}\r\nConnection: close\r\n\r\n")
            s.sendall(head.encode() + body)
            data = b""
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    break
                data += chunk
        finally:
            s.close()
        status = int(data.split(b" ", 2)[1]) if data else 0
        return status, data.split(b"\r\n\r\n", 1)[-1]

    def stop(self):
        self.proc.kill()
        self.proc.wait()
        self.log.close()
        shutil.rmtree(self.home, ignore_errors=True)
