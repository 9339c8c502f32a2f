#!/usr/bin/env python3
"""A scripted stand-in of the agents' model APIs, on loopback, for tests that run the real CLIs.

It speaks, by request path (any base path in front is accepted):
  POST .../messages                 Anthropic Messages, streaming (SSE) or not (Claude Code)
  POST .../messages/count_tokens    Anthropic token count
  POST .../responses                OpenAI Responses, streaming or not (Codex)
  POST .../chat/completions         OpenAI Chat Completions, streaming or not (OpenCode)
  GET  .../models                   a model list naming the script's model
  POST /_standin/script             replaces the script (JSON body) and restarts its turns
  GET  /_standin/state              {"turn": next turn index, "requests": count}
Anything else is answered 404 with a JSON error (and recorded).

The script (--script FILE, or --text T ... on the command line) is a JSON object:
  {"turns": [TURN, ...], "default": TURN, "side": TURN, "model": "standin-model"}
  TURN = {"text": "answer", "usage": USAGE, "delay": seconds}
       | {"tool": {"name": "Bash", "input": {"command": "touch x"}}, "usage": USAGE,
          "then": TURN or "final text", "delay": seconds}
         (a tool turn with a "text" too answers the text first, then the call, in one answer)
  USAGE = {"input_tokens": n, "output_tokens": n, "cache_read_input_tokens": n,
           "cache_creation_input_tokens": n, "reasoning_output_tokens": n}   (all optional, default 0)
For Codex a tool is a function call ("input" an object, sent as JSON "arguments"), or a freeform
custom tool call with "custom": true and "input" a string.

Which request gets which answer:
  - A request whose last conversation item is a tool's result (Anthropic: a "tool_result" block in
    the last user message; Responses: a last input item of type "*_call_output"; Chat: a last message
    of role "tool") gets the "then" of the tool turn that asked for it. It consumes no turn.
  - A side request gets "side" (default text "Stand-in title", usage 1/1) and consumes no turn.
    A side request is one that offers the model no tools: the CLIs' title, summary and quota
    requests carry none, while every real turn of an agent offers its tools. A request whose body
    holds "standin_side": true is forced to be one (not used by the CLIs).
  - Any other request consumes the next turn; once the turns run out it gets "default" (text "ok").

Every request is appended, as one JSON line, to the --record file: {"seq", "time", "method", "path",
"kind": "turn" | "tool-result" | "side" | "other", "turn": index or null, "headers", "body"}, where
body is the parsed JSON (or the raw text when it is not JSON), so a test can compare what the agent
sent byte for byte.

The first line on stdout is the port it listens on (127.0.0.1, port 0 unless --port). It runs until
killed.
"""

import argparse
import http.server
import json
import sys
import threading
import time
import uuid

DEFAULT_SCRIPT = {"turns": [], "default": {"text": "ok"}, "side": {"text": "Stand-in title",
                  "usage": {"input_tokens": 1, "output_tokens": 1}}, "model": "standin-model"}


def as_turn(t):
    return {"text": t} if isinstance(t, str) else dict(t or {"text": "ok"})


def usage_of(turn):
    u = dict(turn.get("usage") or {})
    for k in ("input_tokens", "output_tokens", "cache_read_input_tokens",
              "cache_creation_input_tokens", "reasoning_output_tokens"):
        u[k] = int(u.get(k, 0))
    return u


def split_text(text):
    # Two deltas, so that the clients really join a stream.
    mid = len(text) // 2
    return [p for p in (text[:mid], text[mid:]) if p] or [""]


def sse(events):
    out = []
    for name, data in events:
        if name:
            out.append("event: %s\n" % name)
        out.append("data: %s\n\n" % (data if isinstance(data, str) else json.dumps(data)))
    return "".join(out).encode()


class State:
    def __init__(self, script, record_path):
        self.lock = threading.Lock()
        self.record = open(record_path, "a", encoding="utf-8") if record_path else None
        self.seq = 0
        self.set_script(script)

    def set_script(self, script):
        s = dict(DEFAULT_SCRIPT)
        s.update(script or {})
        self.script = s
        self.turn = 0
        self.pending = []  # "then" turns of tool calls, oldest first

    def log(self, entry):
        with self.lock:
            self.seq += 1
            entry["seq"] = self.seq
            if self.record:
                self.record.write(json.dumps(entry, ensure_ascii=False) + "\n")
                self.record.flush()

    def choose(self, is_tool_result, is_side):
        """Returns (kind, turn index or None, TURN)."""
        with self.lock:
            if is_side:
                return "side", None, as_turn(self.script.get("side"))
            if is_tool_result:
                then = self.pending.pop(0) if self.pending else self.script.get("default")
                turn = as_turn(then)
                if "tool" in turn:
                    self.pending.append(turn.get("then"))
                return "tool-result", None, turn
            turns = self.script.get("turns") or []
            if self.turn < len(turns):
                index, turn = self.turn, as_turn(turns[self.turn])
                self.turn += 1
            else:
                index, turn = None, as_turn(self.script.get("default"))
            if "tool" in turn:
                self.pending.append(turn.get("then"))
            return "turn", index, turn


# --- Anthropic Messages -------------------------------------------------------------------------

def anthropic_is_tool_result(body):
    msgs = body.get("messages") or []
    if not msgs or msgs[-1].get("role") != "user":
        return False
    content = msgs[-1].get("content")
    return isinstance(content, list) and any(
        isinstance(b, dict) and b.get("type") == "tool_result" for b in content)


def anthropic_usage(u):
    return {"input_tokens": u["input_tokens"], "output_tokens": u["output_tokens"],
            "cache_creation_input_tokens": u["cache_creation_input_tokens"],
            "cache_read_input_tokens": u["cache_read_input_tokens"]}


def anthropic_answer(body, turn, model):
    u = usage_of(turn)
    msg_id = "msg_" + uuid.uuid4().hex[:24]
    blocks = []
    if "text" in turn or "tool" not in turn:
        blocks.append({"type": "text", "text": turn.get("text", "")})
    stop = "end_turn"
    if "tool" in turn:
        tool = turn["tool"]
        blocks.append({"type": "tool_use", "id": "toolu_" + uuid.uuid4().hex[:24],
                       "name": tool["name"], "input": tool.get("input") or {}})
        stop = "tool_use"
    if not body.get("stream"):
        return "application/json", json.dumps({
            "id": msg_id, "type": "message", "role": "assistant", "model": model,
            "content": blocks, "stop_reason": stop, "stop_sequence": None,
            "usage": anthropic_usage(u)}).encode()
    start_usage = anthropic_usage(u)
    start_usage["output_tokens"] = 1
    ev = [("message_start", {"type": "message_start", "message": {
        "id": msg_id, "type": "message", "role": "assistant", "model": model, "content": [],
        "stop_reason": None, "stop_sequence": None, "usage": start_usage}}),
          ("ping", {"type": "ping"})]
    for i, block in enumerate(blocks):
        if block["type"] == "text":
            ev.append(("content_block_start", {"type": "content_block_start", "index": i,
                                               "content_block": {"type": "text", "text": ""}}))
            deltas = [{"type": "text_delta", "text": t} for t in split_text(block["text"])]
        else:
            ev.append(("content_block_start", {"type": "content_block_start", "index": i,
                                               "content_block": dict(block, input={})}))
            deltas = [{"type": "input_json_delta", "partial_json": t}
                      for t in split_text(json.dumps(block["input"]))]
        for d in deltas:
            ev.append(("content_block_delta", {"type": "content_block_delta", "index": i,
                                               "delta": d}))
        ev.append(("content_block_stop", {"type": "content_block_stop", "index": i}))
    ev.append(("message_delta", {"type": "message_delta",
                                 "delta": {"stop_reason": stop, "stop_sequence": None},
                                 "usage": anthropic_usage(u)}))
    ev.append(("message_stop", {"type": "message_stop"}))
    return "text/event-stream", sse(ev)


# --- OpenAI Responses ---------------------------------------------------------------------------

def responses_is_tool_result(body):
    items = body.get("input")
    if not isinstance(items, list) or not items:
        return False
    last = items[-1]
    return isinstance(last, dict) and str(last.get("type", "")).endswith("_call_output")


def responses_answer(body, turn, model):
    u = usage_of(turn)
    resp_id = "resp_" + uuid.uuid4().hex[:24]
    items = []
    if "text" in turn or "tool" not in turn:
        items.append({"type": "message", "id": "msg_" + uuid.uuid4().hex[:24],
                      "status": "completed", "role": "assistant",
                      "content": [{"type": "output_text", "text": turn.get("text", ""),
                                   "annotations": []}]})
    if "tool" in turn:
        tool = turn["tool"]
        call_id = "call_" + uuid.uuid4().hex[:24]
        if tool.get("custom"):
            items.append({"type": "custom_tool_call", "id": "ctc_" + uuid.uuid4().hex[:24],
                          "status": "completed", "call_id": call_id, "name": tool["name"],
                          "input": tool.get("input") or ""})
        else:
            items.append({"type": "function_call", "id": "fc_" + uuid.uuid4().hex[:24],
                          "status": "completed", "call_id": call_id, "name": tool["name"],
                          "arguments": json.dumps(tool.get("input") or {})})
    usage = {"input_tokens": u["input_tokens"],
             "input_tokens_details": {"cached_tokens": u["cache_read_input_tokens"]},
             "output_tokens": u["output_tokens"],
             "output_tokens_details": {"reasoning_tokens": u["reasoning_output_tokens"]},
             "total_tokens": u["input_tokens"] + u["output_tokens"]}
    created = int(time.time())
    base = {"id": resp_id, "object": "response", "created_at": created, "model": model}
    done = dict(base, status="completed", output=items, usage=usage)
    if not body.get("stream"):
        return "application/json", json.dumps(done).encode()
    ev = [("response.created", {"type": "response.created",
                                "response": dict(base, status="in_progress", output=[])})]
    for index, item in enumerate(items):
        added = dict(item, status="in_progress")
        if item["type"] == "message":
            added["content"] = []
        ev.append(("response.output_item.added", {"type": "response.output_item.added",
                                                  "output_index": index, "item": added}))
        if item["type"] == "message":
            for part in split_text(item["content"][0]["text"]):
                ev.append(("response.output_text.delta", {
                    "type": "response.output_text.delta", "item_id": item["id"],
                    "output_index": index, "content_index": 0, "delta": part}))
        ev.append(("response.output_item.done", {"type": "response.output_item.done",
                                                 "output_index": index, "item": item}))
    ev.append(("response.completed", {"type": "response.completed", "response": done}))
    for i, (name, data) in enumerate(ev):
        data["sequence_number"] = i
    return "text/event-stream", sse(ev)


# --- OpenAI Chat Completions --------------------------------------------------------------------

def chat_is_tool_result(body):
    msgs = body.get("messages") or []
    return bool(msgs) and isinstance(msgs[-1], dict) and msgs[-1].get("role") == "tool"


def chat_answer(body, turn, model):
    u = usage_of(turn)
    chat_id = "chatcmpl-" + uuid.uuid4().hex[:24]
    created = int(time.time())
    usage = {"prompt_tokens": u["input_tokens"], "completion_tokens": u["output_tokens"],
             "total_tokens": u["input_tokens"] + u["output_tokens"],
             "prompt_tokens_details": {"cached_tokens": u["cache_read_input_tokens"]},
             "completion_tokens_details": {"reasoning_tokens": u["reasoning_output_tokens"]}}
    text = turn.get("text", "") if ("text" in turn or "tool" not in turn) else None
    message = {"role": "assistant", "content": text}
    finish = "stop"
    if "tool" in turn:
        tool = turn["tool"]
        message["tool_calls"] = [{"id": "call_" + uuid.uuid4().hex[:24], "type": "function",
                                  "function": {"name": tool["name"],
                                               "arguments": json.dumps(tool.get("input") or {})}}]
        finish = "tool_calls"
    base = {"id": chat_id, "created": created, "model": model}
    if not body.get("stream"):
        return "application/json", json.dumps(dict(base, object="chat.completion", choices=[
            {"index": 0, "message": message, "finish_reason": finish}], usage=usage)).encode()
    chunk = dict(base, object="chat.completion.chunk")

    def delta(d, finish_reason=None):
        return dict(chunk, choices=[{"index": 0, "delta": d, "finish_reason": finish_reason}])

    ev = [delta({"role": "assistant", "content": ""})]
    if text is not None:
        ev += [delta({"content": part}) for part in split_text(text)]
    if "tool" in turn:
        call = message["tool_calls"][0]
        ev.append(delta({"tool_calls": [{"index": 0, "id": call["id"], "type": "function",
                                         "function": {"name": call["function"]["name"],
                                                      "arguments": ""}}]}))
        ev += [delta({"tool_calls": [{"index": 0, "function": {"arguments": part}}]})
               for part in split_text(call["function"]["arguments"])]
    ev.append(delta({}, finish))
    ev.append(dict(chunk, choices=[], usage=usage))
    return "text/event-stream", sse([(None, e) for e in ev] + [(None, "[DONE]")])


PROTOCOLS = {  # path suffix: (is tool result, answer)
    "/messages": (anthropic_is_tool_result, anthropic_answer),
    "/responses": (responses_is_tool_result, responses_answer),
    "/chat/completions": (chat_is_tool_result, chat_answer),
}


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "model-standin"

    def log_message(self, *args):
        pass

    def send(self, status, ctype, data):
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(data)))
        if ctype == "text/event-stream":
            self.send_header("Cache-Control", "no-cache")
        self.end_headers()
        self.wfile.write(data)

    def send_json(self, status, obj):
        self.send(status, "application/json", json.dumps(obj).encode())

    def record(self, kind, index, raw):
        try:
            body = json.loads(raw) if raw else None
        except ValueError:
            body = raw.decode("utf-8", "replace")
        headers = {k.lower(): v for k, v in self.headers.items()
                   if k.lower() not in ("authorization", "x-api-key")}
        self.server.state.log({"time": time.time(), "method": self.command, "path": self.path,
                               "kind": kind, "turn": index, "headers": headers, "body": body})
        return body

    def read_body(self):
        n = int(self.headers.get("Content-Length") or 0)
        if n:
            return self.rfile.read(n)
        if "chunked" in (self.headers.get("Transfer-Encoding") or "").lower():
            out = b""
            while True:
                size = int(self.rfile.readline().split(b";")[0].strip() or b"0", 16)
                if size == 0:
                    self.rfile.readline()
                    return out
                out += self.rfile.read(size)
                self.rfile.readline()
        return b""

    def do_GET(self):
        path = self.path.split("?")[0].rstrip("/")
        state = self.server.state
        self.record("other", None, b"")
        if path == "/_standin/state":
            return self.send_json(200, {"turn": state.turn, "requests": state.seq})
        if path.endswith("/models"):
            model = state.script.get("model", "standin-model")
            return self.send_json(200, {"object": "list", "data": [
                {"id": model, "object": "model", "type": "model", "created": 0,
                 "owned_by": "standin", "display_name": model}], "models": []})
        self.send_json(404, {"error": {"type": "not_found_error", "message": "no such route"}})

    def do_POST(self):
        path = self.path.split("?")[0].rstrip("/")
        state = self.server.state
        raw = self.read_body()
        if path == "/_standin/script":
            self.record("other", None, raw)
            state.set_script(json.loads(raw))
            return self.send_json(200, {"ok": True})
        if path.endswith("/messages/count_tokens"):
            body = self.record("other", None, raw)
            n = max(1, len(json.dumps(body)) // 4)
            return self.send_json(200, {"input_tokens": n})
        for suffix, (is_tool_result, answer) in PROTOCOLS.items():
            if path.endswith(suffix):
                break
        else:
            self.record("other", None, raw)
            return self.send_json(404, {"error": {"type": "not_found_error",
                                                  "message": "no such route"}})
        try:
            body = json.loads(raw)
        except ValueError:
            self.record("other", None, raw)
            return self.send_json(400, {"error": {"type": "invalid_request_error",
                                                  "message": "body is not JSON"}})
        side = bool(body.get("standin_side")) or not body.get("tools")
        kind, index, turn = state.choose(is_tool_result(body), side)
        self.record(kind, index, raw)
        if turn.get("delay"):
            time.sleep(float(turn["delay"]))
        model = body.get("model") or state.script.get("model", "standin-model")
        ctype, data = answer(body, turn, model)
        self.send(200, ctype, data)


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--script", help="JSON script file")
    p.add_argument("--text", action="append", default=[], help="a text turn (repeatable)")
    p.add_argument("--input-tokens", type=int, default=0, help="usage of each --text turn")
    p.add_argument("--output-tokens", type=int, default=0, help="usage of each --text turn")
    p.add_argument("--record", help="append every request as a JSON line to this file")
    p.add_argument("--port", type=int, default=0)
    a = p.parse_args()
    script = {}
    if a.script:
        with open(a.script, encoding="utf-8") as f:
            script = json.load(f)
    if a.text:
        usage = {"input_tokens": a.input_tokens, "output_tokens": a.output_tokens}
        script.setdefault("turns", [])
        script["turns"] = script["turns"] + [{"text": t, "usage": usage} for t in a.text]
    server = Server(("127.0.0.1", a.port), Handler)
    server.state = State(script, a.record)
    print(server.server_address[1], flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    sys.exit(main())
