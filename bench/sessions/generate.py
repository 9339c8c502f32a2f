#!/usr/bin/env python3
"""Builds a HOME with 30 Claude Code and 30 Codex logs of about 20 MB each and an OpenCode
database of 30 sessions with 500 parts each."""
import json
import os
import random
import sqlite3
import sys
import time

home = sys.argv[1]
size_mb = int(sys.argv[2]) if len(sys.argv) > 2 else 20
rng = random.Random(7)
words = "the a daemon session log read tail cache file line message agent tool result code test build".split()


def text(n):
    return " ".join(rng.choice(words) for _ in range(n))


def claude_block():
    lines = []
    while sum(map(len, lines)) < 1 << 20:
        kind = rng.random()
        if kind < 0.3:
            lines.append(json.dumps({"type": "user", "message": {"role": "user", "content": text(40)},
                                     "cwd": "/work/app", "timestamp": "2025-03-01T09:15:02.5Z"}))
        elif kind < 0.6:
            lines.append(json.dumps({"type": "assistant", "message": {"role": "assistant", "content": [
                {"type": "text", "text": text(120)}, {"type": "tool_use", "name": "Bash", "input": {"c": text(10)}}],
                "usage": {"input_tokens": 10, "output_tokens": 20}}, "timestamp": "2025-03-01T09:15:03Z"}))
        elif kind < 0.9:
            lines.append(json.dumps({"type": "user", "message": {"role": "user", "content": [
                {"type": "tool_result", "content": text(300)}]}}))
        else:
            lines.append(json.dumps({"type": "progress", "data": text(30)}))
    return ("\n".join(lines) + "\n").encode()


def codex_block():
    lines = []
    while sum(map(len, lines)) < 1 << 20:
        kind = rng.random()
        if kind < 0.3:
            lines.append(json.dumps({"type": "event_msg", "payload": {"type": "agent_message", "message": text(60)}}))
        elif kind < 0.7:
            role = rng.choice(["user", "assistant"])
            lines.append(json.dumps({"type": "response_item", "payload": {"message": {
                "role": role, "content": [{"type": "output_text", "text": text(150)}]}}}))
        else:
            lines.append(json.dumps({"type": "event_msg", "payload": {"type": "token_count", "info": {
                "total_token_usage": {"input_tokens": 5, "output_tokens": 6, "cached_input_tokens": 0}}}}))
    return ("\n".join(lines) + "\n").encode()


def write(path, header, block):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(header)
        for _ in range(size_mb):
            f.write(block)


cb, xb = claude_block(), codex_block()
now = time.time()
index = []
for i in range(30):
    write(f"{home}/.claude/projects/-work-app{i}/c{i:02d}.jsonl", b"", cb)
    sid = f"x{i:02d}"
    header = json.dumps({"type": "session_meta", "payload": {"session_id": sid, "cwd": f"/work/x{i}"}}) + "\n"
    write(f"{home}/.codex/sessions/2025/03/{i % 28 + 1:02d}/rollout-{sid}.jsonl", header.encode(), xb)
    index.append(json.dumps({"id": sid, "thread_name": f"thread {i}"}))
with open(f"{home}/.codex/session_index.jsonl", "w") as f:
    f.write("\n".join(index) + "\n")

db_path = f"{home}/.local/share/opencode/opencode.db"
os.makedirs(os.path.dirname(db_path), exist_ok=True)
if os.path.exists(db_path):
    os.remove(db_path)
db = sqlite3.connect(db_path)
db.executescript("""
CREATE TABLE session (id TEXT PRIMARY KEY, title TEXT, directory TEXT, time_updated INTEGER, time_archived INTEGER);
CREATE TABLE message (id TEXT PRIMARY KEY, session_id TEXT, data TEXT);
CREATE TABLE part (id TEXT PRIMARY KEY, session_id TEXT, message_id TEXT, time_created INTEGER, data TEXT);
CREATE INDEX part_session ON part(session_id);
""")
ms = int(now * 1000)
for s in range(30):
    sid = f"o{s:02d}"
    db.execute("INSERT INTO session VALUES (?,?,?,?,NULL)", (sid, f"session {s}", f"/work/o{s}", ms - s * 1000))
    for p in range(500):
        mid = f"{sid}-m{p // 5}"
        role = "user" if (p // 5) % 2 == 0 else "assistant"
        db.execute("INSERT OR IGNORE INTO message VALUES (?,?,?)", (mid, sid, json.dumps({"role": role})))
        db.execute("INSERT INTO part VALUES (?,?,?,?,?)", (f"{sid}-p{p}", sid, mid, p, json.dumps(
            {"type": "text" if p % 3 else "tool", "text": text(50)})))
db.commit()
db.close()
print(f"generated {home}: 60 logs of {size_mb} MB, OpenCode database of 30 x 500 parts")
