#!/usr/bin/env bash
# Runs the demo: the fake of the maker's services with the sample application and task on the
# demo's loopback port, and the demo program (with the fake Travik runtime beside it) in a
# private set of XDG folders, so nothing of the user's own data is touched. Everything it starts
# ends when the window closes.
#   tests/demo/demo.sh BUILD_DIR
# The end-to-end test runs its own program the same way: PELLORA_DEMO_PROGRAM names the program,
# PELLORA_DEMO_PORT the port it was built with, PELLORA_DEMO_RUN the folder for this run.
set -euo pipefail

source_dir=$(cd "$(dirname "$0")/../.." && pwd)
build_dir=$(cd "$1" && pwd)
sample="$source_dir/tests/demo/sample"
program=${PELLORA_DEMO_PROGRAM:-$build_dir/demo/pellora-desktop-demo}
port=${PELLORA_DEMO_PORT:-$(sed -n 's/^PELLORA_DEMO_HTTP_PORT:STRING=//p' "$build_dir/CMakeCache.txt")}
run=${PELLORA_DEMO_RUN:-$build_dir/demo/run}

[ -x "$program" ] || { echo "demo: $program is not built" >&2; exit 1; }

# A run folder is only ever replaced when an earlier run made it.
if [ -e "$run" ]; then
    [ -f "$run/.pellora-demo-run" ] || { echo "demo: $run exists and is not a demo run folder" >&2; exit 1; }
    rm -rf "$run"
fi
mkdir -p "$run"
touch "$run/.pellora-demo-run"
mkdir -p "$run/config" "$run/data" "$run/cache" "$run/Downloads"
printf 'XDG_DOWNLOAD_DIR="%s/Downloads"\n' "$run" > "$run/config/user-dirs.dirs"
python3 - "$sample/runtime.json" "$run" <<'PY'
import json, sys
scenario = json.load(open(sys.argv[1], encoding="utf-8"))
scenario["log"] = sys.argv[2] + "/runtime.log"
json.dump(scenario, open(sys.argv[2] + "/runtime-scenario.json", "w", encoding="utf-8"))
PY

fake_pid=
app_pid=
stop_all() {
    [ -n "$app_pid" ] && kill "$app_pid" 2>/dev/null || true
    # The fake services end when their standard input closes; the runtimes are ended by the
    # application, and any that a closed window left behind are ended here, with their group.
    exec 3>&-
    if [ -n "$fake_pid" ]; then
        kill "$fake_pid" 2>/dev/null || true
        wait "$fake_pid" 2>/dev/null || true
    fi
    if [ -f "$run/runtime.log" ]; then
        for pid in $(python3 -c 'import json,sys
for line in open(sys.argv[1]):
    event = json.loads(line)
    if event.get("event") == "start": print(event["pid"])' "$run/runtime.log"); do
            kill -TERM -- "-$pid" 2>/dev/null || kill -TERM "$pid" 2>/dev/null || true
        done
    fi
}
trap stop_all EXIT
trap 'exit 130' INT TERM

mkfifo "$run/services.in"
python3 "$source_dir/tests/fakes/maker_services.py" --script "$sample/services.json" \
    --log "$run/services.jsonl" --port "$port" < "$run/services.in" > "$run/services.port" &
fake_pid=$!
exec 3> "$run/services.in"
for _ in $(seq 100); do
    [ -s "$run/services.port" ] && break
    kill -0 "$fake_pid" 2>/dev/null || { echo "demo: the fake services did not start (port $port in use?)" >&2; exit 1; }
    sleep 0.05
done
[ -s "$run/services.port" ] || { echo "demo: the fake services did not start" >&2; exit 1; }

echo "demo: fake services on http://127.0.0.1:$port; requests logged in $run/services.jsonl"
echo "demo: page PDFs are saved in $run/Downloads"
XDG_CONFIG_HOME="$run/config" XDG_DATA_HOME="$run/data" XDG_CACHE_HOME="$run/cache" \
    PELLORA_DEMO_SAMPLE="$sample/page.json" TRAVIK_FAKE_SCENARIO="$run/runtime-scenario.json" \
    "$program" 3>&- &
app_pid=$!
# Waiting in the background lets a signal to this script reach the trap at once.
wait "$app_pid"
