# The agents' real command-line programs, pinned, that the tests run against a stand-in of their
# model API. Each is installed by setup.sh into its own npm prefix in the user's cache.
# Sourced by setup.sh and by the tests' support code (tests/support/agents.py reads the same paths).
agents_dir="${XDG_CACHE_HOME:-$HOME/.cache}/mosswell/agents"
claude_version=2.1.351
codex_version=0.177.3
opencode_version=1.19.5
# The newest Codex that still writes its turns as event_msg user_message/agent_message strings.
codex_old_version=0.147.0
claude_package="@anthropic-ai/claude-code@$claude_version"
codex_package="@openai/codex@$codex_version"
opencode_package="opencode-ai@$opencode_version"
codex_old_package="@openai/codex@$codex_old_version"
claude_dir="$agents_dir/claude-$claude_version"
codex_dir="$agents_dir/codex-$codex_version"
opencode_dir="$agents_dir/opencode-$opencode_version"
codex_old_dir="$agents_dir/codex-$codex_old_version"
claude="$claude_dir/node_modules/.bin/claude"
codex="$codex_dir/node_modules/.bin/codex"
opencode="$opencode_dir/node_modules/.bin/opencode"
codex_old="$codex_old_dir/node_modules/.bin/codex"
