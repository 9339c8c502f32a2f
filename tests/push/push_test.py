#!/usr/bin/env python3
"""Pushes from the built daemon to a stand-in push service on loopback (tests/push/standin.mjs),
which opens each message with the subscriber's browser keys and checks its VAPID token against
GET /push/key: the subscription routes, what a message says, who gets which events, and what the
daemon does when a push service answers 404, 410, 429, 500 or never.

Usage: push_test.py path/to/mosswell-daemon
"""
import http.client
import json
import os
import stat
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
from daemon_process import Daemon, wait_until  # noqa: E402

failures = []


def check(ok, what):
    print(("ok   " if ok else "FAIL ") + what)
    if not ok:
        failures.append(what)


def standin_modules():
    out = subprocess.run(["bash", "-c", '. "$0"; echo "$push_standin_modules"', os.path.join(HERE, "standin-version.sh")],
                         capture_output=True, text=True, check=True)
    return out.stdout.strip()


class Standin:
    def __init__(self, modules):
        self.proc = subprocess.Popen(["node", os.path.join(HERE, "standin.mjs"), modules], stdout=subprocess.PIPE,
                                     stdin=subprocess.DEVNULL, text=True)
        self.port = json.loads(self.proc.stdout.readline())["port"]

    def call(self, method, path, body=None):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=10)
        conn.request(method, path, body=json.dumps(body) if body is not None else None)
        r = conn.getresponse()
        data = r.read()
        conn.close()
        return json.loads(data) if data else None

    def log(self, name=None):
        return [e for e in self.call("GET", "/control/log") if name is None or e["name"] == name]

    def stop(self):
        self.proc.kill()
        self.proc.wait()


def channel(daemon, event, body):
    """The agent channel, as Claude Code's hook calls it (held until decided for a permission)."""
    with open(os.path.join(daemon.home, ".kestrin", "agents", "secret"), encoding="utf-8") as f:
        secret = f.read().strip()
    conn = http.client.HTTPConnection("127.0.0.1", daemon.port, timeout=120)
    conn.request("POST", "/agent-channel/claude/" + event, body=json.dumps(body),
                 headers={"Content-Type": "application/json", "X-Mosswell-Channel": secret})
    r = conn.getresponse()
    r.read()
    conn.close()
    return r.status


def main():
    modules = standin_modules()
    if not os.path.isdir(os.path.join(modules, "http_ece")):
        print("the stand-in's npm packages are missing (%s): run scripts/setup.sh" % modules)
        return 1
    daemon = Daemon(sys.argv[1] if len(sys.argv) > 1 else None)
    standin = Standin(modules)
    try:
        run(daemon, standin)
    finally:
        standin.stop()
        daemon.stop()
    print("%d failure(s)" % len(failures) if failures else "all passed")
    return 1 if failures else 0


def run(daemon, standin):
    # The key: a P-256 point, kept owner-only in the data folder.
    key = daemon.get("/push/key")["publicKey"]
    point = __import__("base64").urlsafe_b64decode(key + "=" * (-len(key) % 4))
    check(len(point) == 65 and point[0] == 4 and "=" not in key, "GET /push/key gives a 65-byte uncompressed point, base64url")
    mode = stat.S_IMODE(os.stat(os.path.join(daemon.home, ".kestrin", "push-key.pem")).st_mode)
    check(mode == 0o600, "the push key file is the owner's only (mode %o)" % mode)
    standin.call("POST", "/control/key", {"publicKey": key})

    # Subscriptions: behind the token, checked, one per endpoint.
    conn = http.client.HTTPConnection("127.0.0.1", daemon.port, timeout=10)
    conn.request("GET", "/push/subscriptions")
    check(conn.getresponse().status == 401, "the subscriptions need the token")
    conn.close()
    status, answer = daemon.request("POST", "/push/subscriptions",
                                    {"endpoint": "http://push.example.net/x", "keys": {"p256dh": key, "auth": "AAAAAAAAAAAAAAAAAAAAAA"}})
    check(status == 400 and "https://" in answer.get("error", ""), "plain http to another host is refused: %s" % answer)

    plans = {
        "phone": {},
        "tablet": {"events": ["approval.requested", "session.turn"]},
        "gone404": {"replies": [404]},
        "gone410": {"replies": [410]},
        "busy": {"replies": [429], "retryAfter": 1},
        "flaky": {"replies": [500, 503]},
        "silent": {"hang": True},
    }
    ids = {}
    for name, plan in plans.items():
        sub = standin.call("POST", "/control/subscriber", {"name": name, **{k: v for k, v in plan.items() if k != "events"}})
        if "events" in plan:
            sub["events"] = plan["events"]
        status, answer = daemon.request("POST", "/push/subscriptions", sub)
        check(status == 201 and answer["endpoint"] == sub["endpoint"], "%s subscribes: 201" % name + ("" if status == 201 else " (%s %s)" % (status, answer)))
        ids[name] = answer["id"]
        if name == "phone":
            again, answer = daemon.request("POST", "/push/subscriptions", sub)
            check(again == 200 and answer["id"] == ids[name], "the same endpoint again is the same subscription (200)")
    listed = daemon.get("/push/subscriptions")["subscriptions"]
    check(sorted(s["id"] for s in listed) == sorted(ids.values()), "GET lists each subscription once")

    # An approval: every device is told at once, the one that never answers delaying none.
    asked = time.time()
    hook = threading.Thread(target=channel, args=(daemon, "PermissionRequest", {
        "session_id": "s-garden", "transcript_path": "/tmp/x.jsonl", "cwd": "/tmp/garden", "permission_mode": "default",
        "hook_event_name": "PermissionRequest", "tool_name": "Bash",
        "tool_input": {"command": "touch x", "description": "make x"}, "permission_suggestions": []}), daemon=True)
    hook.start()
    first = wait_until("the phone's push", lambda: standin.log("phone"), timeout=10, step=0.02)[0]
    check(first["at"] / 1000 - asked < 1.0, "the push reached the phone within 1 s (%.3f s)" % (first["at"] / 1000 - asked))
    approval = daemon.get("/approvals")["approvals"][0]
    payload = first["payload"] or {}
    check(first["error"] is None, "the message opens with the phone's keys and its VAPID token verifies: %s" % first["error"])
    check(payload.get("title") == "Claude Code in garden wants to run: touch x", "the title says who wants what: %r" % payload.get("title"))
    check(payload.get("approvalId") == approval["id"] and payload.get("url") == "/app#/session/s-garden",
          "the message names the approval and the page to open it on")
    check(first["urgency"] == "high" and first["ttl"] and int(first["ttl"]) > 0, "TTL and Urgency are set (%s, %s)" % (first["ttl"], first["urgency"]))

    wait_until("the retried pushes", lambda: len(standin.log("flaky")) >= 3 and len(standin.log("busy")) >= 2, timeout=15)
    busy = standin.log("busy")
    check(busy[0]["status"] == 429 and busy[1]["status"] == 201 and busy[1]["at"] - busy[0]["at"] >= 950,
          "a 429 is tried again after its Retry-After (%d ms)" % (busy[1]["at"] - busy[0]["at"]))
    flaky = standin.log("flaky")
    check([e["status"] for e in flaky] == [500, 503, 201] and flaky[1]["at"] - flaky[0]["at"] < 5000,
          "5xx answers are tried again with backoff, the first within a few seconds (%s)" % [e["status"] for e in flaky])
    check(all(e["error"] is None and e["payload"] == payload for e in busy + flaky), "every retry carries the same message")
    gone = lambda: {s["id"] for s in daemon.get("/push/subscriptions")["subscriptions"]}  # noqa: E731
    wait_until("the gone subscriptions dropped", lambda: ids["gone404"] not in gone() and ids["gone410"] not in gone(), timeout=10)
    check(len(standin.log("gone404")) == 1 and len(standin.log("gone410")) == 1, "404 and 410 are not tried again")
    check(ids["busy"] in gone() and ids["silent"] in gone(), "the others stay subscribed")

    # A finished turn goes only to the device that asked for turns.
    channel(daemon, "Stop", {"session_id": "s-garden", "hook_event_name": "Stop", "last_assistant_message": "Done: x made"})
    turn = wait_until("the tablet's turn push", lambda: [e for e in standin.log("tablet") if (e["payload"] or {}).get("type") == "session.turn"], timeout=10)
    check(turn[0]["payload"]["body"] == "Done: x made", "the turn's push carries its last message")
    time.sleep(1.0)
    check(len(standin.log("phone")) == 1, "a device that did not ask for turns gets none")

    status, _ = daemon.request("DELETE", "/push/subscriptions/" + ids["phone"])
    again, _ = daemon.request("DELETE", "/push/subscriptions/" + ids["phone"])
    check(status == 200 and again == 404, "DELETE removes a subscription, then it is unknown (%d, %d)" % (status, again))
    daemon.request("POST", "/approvals/" + approval["id"], {"decision": "deny"})
    hook.join(10)


if __name__ == "__main__":
    sys.exit(main())
