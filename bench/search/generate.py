#!/usr/bin/env python3
"""Writes a log tree like the agents' own under OUT/home: Claude Code projects and Codex
sessions, about --size-mb in all. The word RARE_WORD appears in a handful of files, "the" nearly
everywhere. Deterministic for a given seed."""
import argparse
import json
import os
import random
import uuid

RARE_WORD = "quasarblend"

WORDS = (
    "the of and to in is that for it as with was on be by this are or from at an but not "
    "have all can we which there their if will one about up out so what when make like time "
    "just know take people into year your good some could them see other than then now look "
    "only come its over think also back after use two how our work first well way even new "
    "want because any these give day most us function return const let var class struct impl "
    "error result value string number array object null true false async await import export "
    "module package build test cargo npm make cmake compile link file path directory config "
    "server client request response header body json yaml parse render component state props "
    "hook effect query mutation schema table column index migration commit branch merge rebase "
    "diff patch review fix bug feature refactor rename extract inline cache buffer stream "
    "socket thread mutex lock channel queue worker pool timeout retry backoff log trace debug "
    "warn info metric span token auth session cookie header origin cors proxy relay tunnel "
    "café naïve résumé — → ✓ 日本語 Straße"
).split()


def text(rng, lo, hi):
    return " ".join(rng.choices(WORDS, k=rng.randint(lo, hi)))


def claude_lines(rng, cwd, session, count):
    pool = []
    for _ in range(count):
        kind = rng.random()
        base = {"cwd": cwd, "sessionId": session, "uuid": str(uuid.UUID(int=rng.getrandbits(128))),
                "timestamp": "2025-06-01T12:00:00.000Z", "version": "1.0.0"}
        if kind < 0.25:
            base.update(type="user", message={"role": "user", "content": [{"type": "text", "text": text(rng, 5, 80)}]})
        elif kind < 0.6:
            base.update(type="assistant", message={"role": "assistant", "model": "m",
                        "content": [{"type": "text", "text": text(rng, 20, 300)}]})
        elif kind < 0.8:
            base.update(type="assistant", message={"role": "assistant", "content": [
                {"type": "tool_use", "id": "t", "name": "Bash", "input": {"command": text(rng, 3, 12)}}]})
        else:
            base.update(type="user", message={"role": "user", "content": [
                {"type": "tool_result", "tool_use_id": "t", "content": text(rng, 100, 1500)}]})
        pool.append(json.dumps(base, ensure_ascii=False))
    return pool


def codex_lines(rng, count):
    pool = []
    for _ in range(count):
        if rng.random() < 0.5:
            pool.append(json.dumps({"type": "event_msg", "timestamp": "2025-06-01T12:00:00.000Z",
                                    "payload": {"type": "agent_message", "text": text(rng, 20, 300)}},
                                   ensure_ascii=False))
        else:
            pool.append(json.dumps({"type": "response_item", "timestamp": "2025-06-01T12:00:00.000Z",
                                    "payload": {"type": "function_call_output", "output": text(rng, 100, 1500)}},
                                   ensure_ascii=False))
    return pool


def write_file(path, lines):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    data = "\n".join(lines) + "\n"
    with open(path, "w", encoding="utf-8") as f:
        f.write(data)
    return len(data.encode("utf-8"))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("out")
    ap.add_argument("--size-mb", type=int, default=1024)
    ap.add_argument("--seed", type=int, default=7)
    args = ap.parse_args()
    rng = random.Random(args.seed)
    home = os.path.join(args.out, "home")
    target = args.size_mb * 1024 * 1024
    claude_pool = claude_lines(rng, "/home/dev/projects/app", "s", 4000)
    codex_pool = codex_lines(rng, 2000)
    written = 0
    files = []
    n = 0
    while written < target:
        n += 1
        lines_in_file = int(rng.lognormvariate(6.0, 1.0)) + 5  # mostly a few hundred, some thousands
        if rng.random() < 0.75:
            project = f"proj{rng.randint(0, 59)}"
            cwd = f"/home/dev/projects/{project}"
            lines = [json.dumps({"type": "user", "cwd": cwd, "message": {"role": "user", "content": [
                {"type": "text", "text": text(rng, 5, 40)}]}}, ensure_ascii=False)]
            lines += rng.choices(claude_pool, k=lines_in_file)
            path = os.path.join(home, ".claude", "projects", "-home-dev-projects-" + project,
                                f"{uuid.UUID(int=rng.getrandbits(128))}.jsonl")
            kind = "claude"
        else:
            sid = str(uuid.UUID(int=rng.getrandbits(128)))
            lines = [json.dumps({"type": "session_meta", "payload": {
                "id": sid, "cwd": f"/home/dev/projects/proj{rng.randint(0, 59)}", "thread_name": text(rng, 2, 5)}})]
            lines += rng.choices(codex_pool, k=lines_in_file)
            day = rng.randint(1, 28)
            path = os.path.join(home, ".codex", "sessions", "2025", "06", f"{day:02d}", f"rollout-{n:06d}-{sid}.jsonl")
            kind = "codex"
        files.append((kind, path, lines))
        written += write_file(path, lines)

    # The rare word: in three Claude and two Codex logs, inside a message text deep in the file.
    for wanted in ("claude", "claude", "claude", "codex", "codex"):
        kind, path, lines = rng.choice([f for f in files if f[0] == wanted])
        at = rng.randrange(len(lines) // 2, len(lines))
        if kind == "claude":
            line = {"type": "assistant", "cwd": "/home/dev/projects/rare",
                    "message": {"role": "assistant", "content": [
                        {"type": "text", "text": text(rng, 20, 60) + f" {RARE_WORD.capitalize()} " + text(rng, 5, 20)}]}}
        else:
            line = {"type": "event_msg", "payload": {"type": "agent_message",
                                                     "text": text(rng, 20, 60) + f" {RARE_WORD} " + text(rng, 5, 20)}}
        lines.insert(at, json.dumps(line, ensure_ascii=False))
        write_file(path, lines)
    print(f"{n} logs, {written / 1024 / 1024:.0f} MiB under {home}")


if __name__ == "__main__":
    main()
