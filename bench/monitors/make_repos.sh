#!/usr/bin/env bash
# Makes the benchmark's repositories in DIR: nine small ones (a few dozen files, some history, an
# untracked and an ignored file) and "large" with 50,000 committed files in 500 directories.
#   bench/monitors/make_repos.sh DIR
set -euo pipefail
dir="$1"
mkdir -p "$dir"
export GIT_CONFIG_NOSYSTEM=1 GIT_CONFIG_GLOBAL=/dev/null
export GIT_AUTHOR_NAME=bench GIT_AUTHOR_EMAIL=bench@example.com
export GIT_COMMITTER_NAME=bench GIT_COMMITTER_EMAIL=bench@example.com

for i in $(seq 1 9); do
  r="$dir/small-$i"
  [ -d "$r/.git" ] && continue
  mkdir -p "$r/src"
  git -C "$r" init -q -b main
  for f in $(seq 1 40); do echo "line $f of repo $i" > "$r/src/file-$f.txt"; done
  echo '*.log' > "$r/.gitignore"
  git -C "$r" add -A && git -C "$r" commit -q -m "initial"
  for c in $(seq 1 5); do echo "change $c" >> "$r/src/file-$c.txt"; git -C "$r" commit -qam "change $c"; done
  git -C "$r" update-ref refs/remotes/origin/main HEAD~2
  echo untracked > "$r/notes.txt"
  echo ignored > "$r/debug.log"
done

r="$dir/large"
if [ ! -d "$r/.git" ]; then
  mkdir -p "$r"
  git -C "$r" init -q -b main
  (cd "$r" && for d in $(seq 1 500); do
     mkdir -p "d$d"
     for f in $(seq 1 100); do echo "$d/$f" > "d$d/f$f.txt"; done
   done)
  git -C "$r" add -A && git -C "$r" commit -q -m "50000 files"
  echo untracked > "$r/new.txt"
fi
