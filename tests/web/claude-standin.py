#!/usr/bin/env python3
# Stands in for `claude` in the browser test: asks the daemon's PermissionRequest hook (from the
# --settings the daemon passes) about one Bash call, as the real CLI does, and carries it out
# only when allowed.
import json
import os
import sys
import urllib.request

args = sys.argv[1:]
settings = json.loads(args[args.index("--settings") + 1]) if "--settings" in args else {}
hooks = settings.get("hooks", {}).get("PermissionRequest", [])
if not hooks:
    sys.exit(3)
url = hooks[0]["hooks"][0]["url"]
ask = {"session_id": args[args.index("-r") + 1], "transcript_path": "", "cwd": os.getcwd(),
       "hook_event_name": "PermissionRequest", "tool_name": "Bash",
       "tool_input": {"command": "touch approved-from-phone", "description": "Mark the approval"},
       "permission_suggestions": []}
req = urllib.request.Request(url, json.dumps(ask).encode(), {"Content-Type": "application/json"})
with urllib.request.urlopen(req, timeout=600) as r:
    answer = json.load(r)
if answer.get("hookSpecificOutput", {}).get("decision", {}).get("behavior") == "allow":
    open("approved-from-phone", "w").close()
    sys.exit(0)
sys.exit(1)
