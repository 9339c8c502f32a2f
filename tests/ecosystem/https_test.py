#!/usr/bin/env python3
"""The HTTPS listener: the daemon's own authority and server certificate, checked by openssl and
by a TLS client that trusts only that authority; the authority offered without the token; a
certificate of the user's own served instead; an unusable one leaves the plain listener serving.

Usage: https_test.py path/to/mosswell-daemon
"""
import http.client
import json
import warnings
import os
import socket
import ssl
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from daemon_process import Daemon  # noqa: E402

failures = []
# TLS 1.0 and 1.1 are asked for on purpose, to see them refused.
warnings.filterwarnings("ignore", category=DeprecationWarning)


def check(ok, what):
    print(("ok   " if ok else "FAIL ") + what)
    if not ok:
        failures.append(what)


def plain(daemon, path, token=False):
    conn = http.client.HTTPConnection("127.0.0.1", daemon.port, timeout=10)
    conn.request("GET", path, headers={"Authorization": "Bearer " + daemon.token} if token else {})
    r = conn.getresponse()
    return r.status, r.getheader("content-type"), r.read()


def secure(daemon, path, cafile, host="localhost", token=True):
    ctx = ssl.create_default_context(cafile=cafile)
    conn = http.client.HTTPSConnection(host, daemon.tls_port, context=ctx, timeout=10)
    conn.request("GET", path, headers={"Authorization": "Bearer " + daemon.token} if token else {})
    r = conn.getresponse()
    body = r.read()
    der = conn.sock.getpeercert(binary_form=True)
    conn.close()
    return r.status, body, der


def held_request_ends_with_its_client(daemon, cafile):
    """A request the daemon holds (a terminal session's permission question) over TLS ends when its
    client ends the connection politely: close_notify, then its side of the TCP connection."""
    with open(os.path.join(daemon.home, ".kestrin", "agents", "secret")) as f:
        secret = f.read().strip()
    body = json.dumps({"session_id": "5c2b7a30-0d56-4e59-9c55-2f4e8f1f7a10", "transcript_path": "/tmp/x.jsonl",
                       "cwd": "/tmp/work", "permission_mode": "default", "hook_event_name": "PermissionRequest",
                       "tool_name": "Bash", "tool_input": {"command": "touch held", "description": "make it"},
                       "permission_suggestions": []}).encode()
    ctx = ssl.create_default_context(cafile=cafile)
    raw = socket.create_connection(("127.0.0.1", daemon.tls_port), timeout=10)
    tls = ctx.wrap_socket(raw, server_hostname="localhost")
    tls.sendall(b"POST /agent-channel/claude/PermissionRequest HTTP/1.1\r\nHost: localhost\r\n"
                b"Content-Type: application/json\r\nX-Mosswell-Channel: " + secret.encode() +
                b"\r\nContent-Length: " + str(len(body)).encode() + b"\r\n\r\n" + body)
    try:
        daemon.wait("the question over TLS is held", "/approvals", lambda v: len(v["approvals"]) == 1, timeout=20)
        held = True
    except AssertionError:
        held = False
    check(held, "a permission question over TLS is held as an approval")
    # close_notify, without waiting for the daemon's, which does not come while it holds the request
    tls.settimeout(1)
    try:
        tls.unwrap()
    except (TimeoutError, ssl.SSLError, OSError):
        pass
    tls.shutdown(socket.SHUT_WR)
    try:
        daemon.wait("the approval ends with its client", "/approvals", lambda v: len(v["approvals"]) == 0, timeout=10)
        ended = True
    except AssertionError:
        ended = False
    tls.close()
    check(ended, "a TLS client that closes politely ends its held approval")


def pem_to_der(pem):
    return ssl.PEM_cert_to_DER_cert(pem)


def own_authority(path, work):
    home = os.path.join(work, "home")
    os.makedirs(home)
    daemon = Daemon(path, home=home)
    try:
        tls_dir = os.path.join(daemon.home, ".kestrin", "tls")
        status, ctype, ca = plain(daemon, "/app/ca.crt")
        check(status == 200 and ctype == "application/x-x509-ca-cert" and ca.startswith(b"-----BEGIN CERTIFICATE-----"),
              "the authority is offered without the token: %s %s" % (status, ctype))
        status, ctype, profile = plain(daemon, "/app/ca.mobileconfig")
        der = subprocess.run(["openssl", "x509", "-outform", "DER"], input=ca, capture_output=True).stdout
        check(status == 200 and ctype == "application/x-apple-aspen-config" and b"PayloadContent" in profile,
              "the iOS profile is offered without the token: %s %s" % (status, ctype))
        check(len(der) > 0, "the offered authority reads as a certificate")
        cafile = os.path.join(work, "ca.crt")
        with open(cafile, "wb") as f:
            f.write(ca)
        server_crt = os.path.join(tls_dir, "server.crt")
        for name_flag in (["-verify_hostname", "localhost"], ["-verify_ip", "127.0.0.1"]):
            v = subprocess.run(["openssl", "verify", "-CAfile", cafile] + name_flag + [server_crt],
                               capture_output=True, text=True)
            check(v.returncode == 0, "openssl verify %s: %s" % (" ".join(name_flag), (v.stdout + v.stderr).strip()))
        for host in ("localhost", "127.0.0.1"):
            status, body, der = secure(daemon, "/status", cafile, host=host)
            check(status == 200 and b"{" in body, "GET /status over TLS to %s with only the authority trusted: %s" % (host, status))
        with open(server_crt) as f:
            check(der == pem_to_der(f.read()), "the served certificate is the one in the data folder")
        status, _, _ = secure(daemon, "/status", cafile, token=False)
        check(status == 401, "the token is still needed over TLS: %s" % status)
        status, body, _ = secure(daemon, "/app", cafile, token=False)
        check(status == 200 and b"<html" in body.lower(), "the page over TLS: %s" % status)
        held_request_ends_with_its_client(daemon, cafile)
        for v in (ssl.TLSVersion.TLSv1, ssl.TLSVersion.TLSv1_1):
            ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
            ctx.load_verify_locations(cafile)
            try:
                ctx.minimum_version = v
                ctx.maximum_version = v
                with socket.create_connection(("127.0.0.1", daemon.tls_port), timeout=5) as raw:
                    with ctx.wrap_socket(raw, server_hostname="localhost"):
                        accepted = True
            except (ssl.SSLError, OSError, ValueError):
                accepted = False
            check(not accepted, "%s is refused" % v.name)
        with open(os.path.join(tls_dir, "ca.crt"), "rb") as f:
            before = f.read()
        with open(server_crt, "rb") as f:
            server_before = f.read()
    finally:
        daemon.stop()
    again = Daemon(path, home=home)
    try:
        with open(os.path.join(home, ".kestrin", "tls", "ca.crt"), "rb") as f:
            check(f.read() == before, "a restart keeps the authority a phone trusts")
        with open(os.path.join(home, ".kestrin", "tls", "server.crt"), "rb") as f:
            check(f.read() == server_before, "a restart on the same machine keeps the server certificate")
        status, _, _ = secure(again, "/status", cafile)
        check(status == 200, "after a restart the authority still verifies: %s" % status)
    finally:
        again.stop()


def users_own(path, work):
    cert, key = os.path.join(work, "own.crt"), os.path.join(work, "own.key")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                    "-keyout", key, "-out", cert, "-days", "2", "-subj", "/CN=localhost",
                    "-addext", "subjectAltName=DNS:localhost"], check=True, capture_output=True)
    daemon = Daemon(path, extra_env={"MOSSWELL_TLS_CERT": cert, "MOSSWELL_TLS_KEY": key})
    try:
        status, _, der = secure(daemon, "/status", cert)
        with open(cert) as f:
            check(status == 200 and der == pem_to_der(f.read()), "the user's own certificate is served: %s" % status)
        status, _, _ = plain(daemon, "/app/ca.crt")
        check(status == 404, "no authority of ours is offered beside the user's certificate: %s" % status)
    finally:
        daemon.stop()

    # Unusable: a missing key, and a key of another certificate.
    other_key = os.path.join(work, "other.key")
    subprocess.run(["openssl", "genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", other_key],
                   check=True, capture_output=True)
    for label, k in (("a key file that does not exist", os.path.join(work, "missing.key")),
                     ("a key that does not match", other_key)):
        daemon = Daemon(path, extra_env={"MOSSWELL_TLS_CERT": cert, "MOSSWELL_TLS_KEY": k})
        try:
            status, _, _ = plain(daemon, "/status", token=True)
            with open(daemon.log_path, errors="replace") as f:
                log = f.read()
            refused = False
            try:
                socket.create_connection(("127.0.0.1", daemon.tls_port), timeout=3).close()
            except OSError:
                refused = True
            check(status == 200 and refused and "HTTPS is off" in log,
                  "%s: plain still serves (%s), no TLS listener, the log says why" % (label, status))
        finally:
            daemon.stop()


def main():
    path = sys.argv[1]
    with tempfile.TemporaryDirectory() as work:
        own_authority(path, work)
        users_own(path, work)
    if failures:
        print("%d failed" % len(failures))
        sys.exit(1)


if __name__ == "__main__":
    main()
