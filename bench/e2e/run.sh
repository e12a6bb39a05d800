#!/usr/bin/env bash
# End-to-end throughput of one task: a generated file of 200-byte lines read
# by the log input and written by the file output to a tmpfs. Prints lines
# per second, CPU seconds per million lines and the agent's peak RSS, beside
# `cat FILE > /dev/null` on the same file as the floor.
#
#   bench/e2e/run.sh [path/to/skerry] [size in MiB, default 1024]
set -euo pipefail

SKERRY=${1:-build/release/skerry}
MIB=${2:-1024}
WORK=${WORK:-/dev/shm/skerry-e2e-$$}
LINE_BYTES=200

[[ -x $SKERRY ]] || { echo "no agent at $SKERRY (build it with: make build-run)" >&2; exit 1; }
SKERRY=$(realpath "$SKERRY")
mkdir -p "$WORK/home" "$WORK/logs" "$WORK/out"
trap 'rm -rf "$WORK"' EXIT

LINES=$(( MIB * 1024 * 1024 / LINE_BYTES ))
python3 - "$WORK/logs/big.log" "$LINES" "$LINE_BYTES" <<'PY'
import sys
path, n, width = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
pad = "x" * width
with open(path, "w", buffering=1 << 20) as f:
    for i in range(n):
        head = f"{i:012d} "
        f.write(head + pad[: width - len(head) - 1] + "\n")
PY
SIZE=$(stat -c %s "$WORK/logs/big.log")

cat > "$WORK/home/skerry.yml" <<YML
name: skerry-e2e
logging:
  level: warning
  to_stderr: true
registry:
  flush: 1s
tasks:
  - task_id: e2e
    input:
      type: log
      paths: ["$WORK/logs/big\\\\.log"]
      close_eof: true
    output:
      file:
        path: "$WORK/out"
        filename: events
        rotate_every_kb: 104857600
        number_of_files: 2
YML

floor_start=$(date +%s.%N)
cat "$WORK/logs/big.log" > /dev/null
floor_end=$(date +%s.%N)

offset() {
  python3 - "$WORK/home/data/registry/e2e/data.json" <<'PY' 2>/dev/null || echo 0
import json, sys
try:
    states = json.load(open(sys.argv[1]))
    print(max((s.get("offset", 0) for s in states), default=0))
except Exception:
    print(0)
PY
}

start=$(date +%s.%N)
/usr/bin/time -v -o "$WORK/time.txt" "$SKERRY" run -path.home "$WORK/home" -c "$WORK/home/skerry.yml" &
AGENT=$!
while kill -0 "$AGENT" 2>/dev/null && [[ $(offset) -lt $SIZE ]]; do sleep 0.5; done
end=$(date +%s.%N)
kill -INT "$AGENT" 2>/dev/null || true
wait "$AGENT" || true

python3 - "$WORK/time.txt" "$LINES" "$start" "$end" "$floor_start" "$floor_end" "$SIZE" <<'PY'
import re, sys
text = open(sys.argv[1]).read()
lines = int(sys.argv[2])
start, end, fs, fe = map(float, sys.argv[3:7])
size = int(sys.argv[7])
def field(name):
    m = re.search(re.escape(name) + r":\s*([\d.]+)", text)
    return float(m.group(1)) if m else float("nan")
cpu = field("User time (seconds)") + field("System time (seconds)")
rss_kib = field("Maximum resident set size (kbytes)")
wall = end - start
print(f"file: {size / 2**20:.0f} MiB, {lines} lines of 200 bytes")
print(f"agent: {lines / wall:,.0f} lines/s, {wall:.2f} s wall, {cpu / (lines / 1e6):.3f} CPU s per million lines, "
      f"peak RSS {rss_kib / 1024:.1f} MiB")
print(f"floor (cat > /dev/null): {size / 2**20 / (fe - fs):,.0f} MiB/s, {fe - fs:.2f} s")
PY
