#!/usr/bin/env python3
"""Writes a HOME for the snapshot-route benchmarks: 50 projects with Claude Code logs (usage records
for /project-activity), 30 Codex logs, one Claude session of 500 messages (the newest), and
repositories made with git.

Usage: fixture.py HOME [--repos 20] [--repo-files 10]
"""
import argparse
import datetime as dt
import json
import os
import random
import subprocess
import sys
import uuid

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "activity"))
import generate  # noqa: E402  (the activity benchmark's log writers)


def make_repo(path, files):
    env = dict(os.environ, GIT_CONFIG_NOSYSTEM="1", GIT_CONFIG_GLOBAL="/dev/null", GIT_AUTHOR_NAME="b",
               GIT_AUTHOR_EMAIL="b@example.com", GIT_COMMITTER_NAME="b", GIT_COMMITTER_EMAIL="b@example.com")
    if os.path.isdir(os.path.join(path, ".git")):
        return
    os.makedirs(path)
    subprocess.run(["git", "init", "-q", "-b", "main", path], check=True, env=env)
    per_dir = 100
    for i in range(files):
        d = os.path.join(path, f"d{i // per_dir}")
        os.makedirs(d, exist_ok=True)
        with open(os.path.join(d, f"f{i}.txt"), "w") as f:
            f.write(f"file {i}\n")
    subprocess.run(["git", "-C", path, "add", "-A"], check=True, env=env)
    subprocess.run(["git", "-C", path, "commit", "-q", "-m", f"{files} files"], check=True, env=env)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("home")
    ap.add_argument("--repos", type=int, default=20)
    ap.add_argument("--repo-files", type=int, default=10)
    args = ap.parse_args()
    rng = random.Random(11)
    now = dt.datetime.now(dt.timezone.utc).replace(tzinfo=None)
    claude_root = os.path.join(args.home, ".claude", "projects")
    if not os.path.isdir(claude_root):
        for i in range(62):  # a few have nothing in the window: about 50 projects
            cwd = f"/Users/dev/work/project-{i:02d}"
            d = os.path.join(claude_root, cwd.replace("/", "-"))
            os.makedirs(d, exist_ok=True)
            generate.write_claude(os.path.join(d, f"{uuid.UUID(int=rng.getrandbits(128))}.jsonl"), rng, cwd,
                                  128 << 10, now)
        for i in range(30):
            day = now - dt.timedelta(days=i)
            d = os.path.join(args.home, ".codex", "sessions", day.strftime("%Y"), day.strftime("%m"),
                             day.strftime("%d"))
            os.makedirs(d, exist_ok=True)
            generate.write_codex(os.path.join(d, f"rollout-{day:%Y-%m-%dT%H-%M-%S}-{i}.jsonl"), rng,
                                 f"/Users/dev/work/project-{i:02d}", 64 << 10, now)
        d = os.path.join(claude_root, "-Users-dev-work-long")
        os.makedirs(d, exist_ok=True)
        with open(os.path.join(d, "long-session.jsonl"), "w") as f:
            for i in range(500):
                role = "user" if i % 2 == 0 else "assistant"
                content = generate.text(rng, 60) if role == "user" else [{"type": "text", "text": generate.text(rng, 60)}]
                f.write(json.dumps({"type": role, "message": {"role": role, "content": content}}) + "\n")
    for i in range(args.repos):
        make_repo(os.path.join(args.home, "repos", f"repo-{i:02d}"), args.repo_files)


main()
