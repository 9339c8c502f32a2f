#!/usr/bin/env python3
"""Writes a HOME with realistic Claude Code and Codex logs (about 1 GB by default).

Usage: generate.py HOME [--mb 1024] [--files 1003] [--seed 7]
"""
import argparse
import datetime as dt
import json
import os
import random
import subprocess
import uuid

WORDS = ("the build failed because the parser reads past the buffer so we add padding and retry "
         "naïve café façade über straße — ünïcödé 日本語のテキスト 中文字符 русский текст ✓ 🚀 "
         "function returns value error path test case fixture commit branch merge rebase").split()


def text(rng, n_words):
    return " ".join(rng.choice(WORDS) for _ in range(n_words))


def code_block(rng, n_lines):
    out = []
    for i in range(n_lines):
        out.append(f"{i + 1:>5}\t    let x_{i} = \"{text(rng, 4)}\"; // {rng.random():.6f}\t\\path\\to")
    return "\n".join(out)


def ts(t):
    return t.strftime("%Y-%m-%dT%H:%M:%S.") + f"{t.microsecond // 1000:03d}Z"


class Claude:
    def __init__(self, rng, cwd, session):
        self.rng, self.cwd, self.session, self.parent = rng, cwd, session, None

    def base(self, kind, t):
        u = str(uuid.UUID(int=self.rng.getrandbits(128)))
        line = {"parentUuid": self.parent, "isSidechain": False, "userType": "external", "cwd": self.cwd,
                "sessionId": self.session, "version": "1.0.83", "gitBranch": "main", "type": kind,
                "uuid": u, "timestamp": ts(t)}
        self.parent = u
        return line

    def user(self, t):
        line = self.base("user", t)
        line["message"] = {"role": "user", "content": text(self.rng, self.rng.randint(5, 80))}
        return line

    def tool_result(self, t, size):
        line = self.base("user", t)
        body = code_block(self.rng, max(1, size // 60))
        line["message"] = {"role": "user", "content": [
            {"tool_use_id": "toolu_" + uuid.UUID(int=self.rng.getrandbits(128)).hex[:24],
             "type": "tool_result", "content": body}]}
        line["toolUseResult"] = {"stdout": body[: size // 2], "stderr": "", "interrupted": False}
        return line

    def assistant(self, t):
        line = self.base("assistant", t)
        r = self.rng
        line["message"] = {
            "id": "msg_" + uuid.UUID(int=r.getrandbits(128)).hex[:24], "type": "message", "role": "assistant",
            "model": r.choice(["claude-sonnet-4-20250514", "claude-opus-4-1-20250805"]),
            "content": [{"type": "text", "text": text(r, r.randint(10, 200))}],
            "stop_reason": None, "stop_sequence": None,
            "usage": {"input_tokens": r.randint(1, 5000), "cache_creation_input_tokens": r.randint(0, 20000),
                      "cache_read_input_tokens": r.randint(0, 200000), "output_tokens": r.randint(1, 4000),
                      "service_tier": "standard"}}
        line["requestId"] = "req_" + uuid.UUID(int=r.getrandbits(128)).hex[:24]
        return line

    def summary(self, t):
        return {"type": "summary", "summary": text(self.rng, 8), "leafUuid": self.parent, "timestamp": ts(t)}


class Codex:
    def __init__(self, rng, cwd, session):
        self.rng, self.cwd, self.session = rng, cwd, session
        self.totals = [0, 0, 0]

    def meta(self, t):
        return {"timestamp": ts(t), "type": "session_meta",
                "payload": {"id": self.session, "timestamp": ts(t), "cwd": self.cwd,
                            "originator": "codex_cli_rs", "cli_version": "0.36.0",
                            "instructions": text(self.rng, 300)}}

    def message(self, t, role, size):
        kind = "input_text" if role == "user" else "output_text"
        return {"timestamp": ts(t), "type": "response_item",
                "payload": {"type": "message", "role": role,
                            "content": [{"type": kind, "text": code_block(self.rng, max(1, size // 60))}]}}

    def tokens(self, t):
        r = self.rng
        last = [r.randint(100, 30000), r.randint(0, 20000), r.randint(10, 3000)]
        self.totals = [a + b for a, b in zip(self.totals, last)]
        usage = lambda v: {"input_tokens": v[0], "cached_input_tokens": v[1], "output_tokens": v[2],
                           "reasoning_output_tokens": 0, "total_tokens": v[0] + v[2]}
        return {"timestamp": ts(t), "type": "event_msg",
                "payload": {"type": "token_count", "info": {"total_token_usage": usage(self.totals),
                                                            "last_token_usage": usage(last),
                                                            "model_context_window": 272000}}}


def dump(line):
    return json.dumps(line, ensure_ascii=False, separators=(",", ":")) + "\n"


def write_claude(path, rng, cwd, target, now):
    gen = Claude(rng, cwd, str(uuid.UUID(int=rng.getrandbits(128))))
    t = now - dt.timedelta(days=rng.uniform(0, 45))
    written = 0
    with open(path, "w", encoding="utf-8") as f:
        while written < target:
            roll = rng.random()
            if roll < 0.35:
                line = gen.assistant(t)
            elif roll < 0.6:
                line = gen.user(t)
            elif roll < 0.98:
                line = gen.tool_result(t, int(rng.lognormvariate(7.5, 1.3)))
            else:
                line = gen.summary(t)
            s = dump(line)
            f.write(s)
            written += len(s.encode())
            t = min(t + dt.timedelta(seconds=rng.randint(1, 90)), now)
    return written


def write_codex(path, rng, cwd, target, now):
    gen = Codex(rng, cwd, str(uuid.UUID(int=rng.getrandbits(128))))
    t = now - dt.timedelta(days=rng.uniform(0, 45))
    written = 0
    with open(path, "w", encoding="utf-8") as f:
        s = dump(gen.meta(t))
        f.write(s)
        written += len(s.encode())
        while written < target:
            roll = rng.random()
            if roll < 0.4:
                line = gen.message(t, rng.choice(["user", "assistant"]), int(rng.lognormvariate(7, 1.2)))
            else:
                line = gen.tokens(t)
            s = dump(line)
            f.write(s)
            written += len(s.encode())
            t = min(t + dt.timedelta(seconds=rng.randint(1, 60)), now)
    return written


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("home")
    ap.add_argument("--mb", type=int, default=1024)
    ap.add_argument("--files", type=int, default=1003)
    ap.add_argument("--seed", type=int, default=7)
    args = ap.parse_args()
    rng = random.Random(args.seed)
    now = dt.datetime.now(dt.timezone.utc).replace(tzinfo=None)
    total = args.mb << 20

    projects = []
    for i in range(30):
        top = os.path.join(args.home, "work", f"proj-{i:02d}")
        os.makedirs(os.path.join(top, "src"), exist_ok=True)
        if i % 2 == 0:
            subprocess.run(["git", "init", "-q", top], check=True)
            projects.append(os.path.join(top, "src"))
        else:
            projects.append(top)

    # Three very large files, then many small ones, Claude and Codex about 9:1.
    big = [130 << 20, 110 << 20, 105 << 20]
    rest = max(0, total - sum(big))
    n_small = max(0, args.files - len(big))
    n_codex = n_small // 10
    n_claude = n_small - n_codex
    weights = [rng.lognormvariate(0, 1.2) for _ in range(n_claude + n_codex)]
    scale = rest / sum(weights)
    sizes = big + [int(w * scale) for w in weights]

    claude_root = os.path.join(args.home, ".claude", "projects")
    codex_root = os.path.join(args.home, ".codex", "sessions")
    written = 0
    for n, size in enumerate(sizes):
        cwd = projects[n % len(projects)]
        if n < len(big) or n < len(big) + n_claude:
            d = os.path.join(claude_root, cwd.replace("/", "-"))
            os.makedirs(d, exist_ok=True)
            written += write_claude(os.path.join(d, f"{uuid.UUID(int=rng.getrandbits(128))}.jsonl"), rng, cwd,
                                    size, now)
        else:
            day = now - dt.timedelta(days=rng.randint(0, 40))
            d = os.path.join(codex_root, day.strftime("%Y"), day.strftime("%m"), day.strftime("%d"))
            os.makedirs(d, exist_ok=True)
            written += write_codex(os.path.join(d, f"rollout-{day:%Y-%m-%dT%H-%M-%S}-{n}.jsonl"), rng, cwd,
                                   size, now)
    print(f"wrote {len(sizes)} files, {written / (1 << 20):.0f} MiB under {args.home}")


if __name__ == "__main__":
    main()
