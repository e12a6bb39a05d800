#!/usr/bin/env bash
# The Kafka output end to end: one file of 100-byte lines read by the log
# input and sent as raw lines to a mock cluster (3 brokers, topic t of 4
# partitions, in a process of its own), beside `kcat -P` sending the same
# file's lines to the same cluster with the same producer settings (acks 1,
# gzip level 4, batches of 2048). Prints lines per second and CPU seconds per
# million lines of each sender; the mock's own CPU counts for none.
#
#   bench/e2e/kafka.sh [path/to/skerry ...] [-- lines, default 1000000]
#
# Several agents (a baseline and a new build) run one after the other in the
# same run; kcat runs first and last.
set -euo pipefail

AGENTS=()
LINES=1000000
while [[ $# -gt 0 ]]; do
  if [[ $1 == -- ]]; then
    LINES=${2:-$LINES}
    break
  fi
  AGENTS+=("$(realpath "$1")")
  shift
done
[[ ${#AGENTS[@]} -gt 0 ]] || AGENTS=("$(realpath build/release/skerry)")
MOCK=${MOCK:-$(dirname "${AGENTS[0]}")/src/keelson/outputs/kafka/mock/skerry_kafka_mock}
[[ -x $MOCK ]] || MOCK=build/release/src/keelson/outputs/kafka/mock/skerry_kafka_mock
[[ -x $MOCK ]] || { echo "no mock cluster at $MOCK (build skerry_kafka_mock)" >&2; exit 1; }
command -v kcat > /dev/null || { echo "kcat is not installed" >&2; exit 1; }
WORK=${WORK:-/dev/shm/skerry-kafka-$$}
LINE_BYTES=100
mkdir -p "$WORK/logs"

coproc CLUSTER { exec "$MOCK"; }
trap 'exec {CLUSTER[1]}>&- 2>/dev/null || true; wait "$CLUSTER_PID" 2>/dev/null || true; rm -rf "$WORK"' EXIT
read -r -u "${CLUSTER[0]}" BOOTSTRAP

python3 - "$WORK/logs/big1.log" "$LINES" "$LINE_BYTES" <<'PY'
import sys
path, n, width = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
pad = "x" * width
with open(path, "w", buffering=1 << 20) as f:
    for i in range(n):
        head = f"{i:012d} "
        f.write(head + pad[: width - len(head) - 1] + "\n")
PY
SIZE=$(wc -c < "$WORK/logs/big1.log")

offsets() {
  python3 - "$1" <<'PY' 2>/dev/null || echo 0
import json, sys
try:
    print(sum(s.get("offset", 0) for s in json.load(open(sys.argv[1]))))
except Exception:
    print(0)
PY
}

# report NAME TIME_FILE WALL
report() {
  python3 - "$1" "$2" "$3" "$LINES" <<'PY'
import re, sys
name, path, wall, lines = sys.argv[1], sys.argv[2], float(sys.argv[3]), int(sys.argv[4])
text = open(path).read()
def field(label):
    m = re.search(re.escape(label) + r":\s*([\d.]+)", text)
    return float(m.group(1)) if m else float("nan")
cpu = field("User time (seconds)") + field("System time (seconds)")
print(f"  {name}: {lines / wall:,.0f} lines/s, {wall:.2f} s wall, {cpu / (lines / 1e6):.3f} CPU s per million lines, "
      f"peak RSS {field('Maximum resident set size (kbytes)') / 1024:.1f} MiB")
PY
}

run_kcat() {
  local start end
  start=$(date +%s.%N)
  /usr/bin/time -v -o "$WORK/kcat.txt" kcat -P -b "$BOOTSTRAP" -t t -X acks=1 -X compression.codec=gzip \
    -X compression.level=4 -X batch.num.messages=2048 -l "$WORK/logs/big1.log" 2> "$WORK/kcat.err"
  end=$(date +%s.%N)
  report "kcat -P" "$WORK/kcat.txt" "$(python3 -c "print($end - $start)")"
}

# run_agent N BINARY
run_agent() {
  local n=$1 bin=$2 dir=$WORK/agent$1
  mkdir -p "$dir/home"
  cat > "$dir/home/skerry.yml" <<YML
name: skerry-kafka-e2e
logging:
  level: warning
  to_stderr: true
registry:
  flush: 1s
tasks:
  - task_id: e2e
    input:
      type: log
      paths: ["$WORK/logs/big1\\\\.log"]
      close_eof: true
    output:
      kafka:
        hosts: ["$BOOTSTRAP"]
        topic: t
        security_protocol: PLAINTEXT
        rate_limit: 0
YML
  local start end agent=""
  start=$(date +%s.%N)
  /usr/bin/time -v -o "$dir/time.txt" "$bin" run -path.home "$dir/home" -c "$dir/home/skerry.yml" \
    > /dev/null 2> "$dir/stderr.txt" &
  local timer=$!
  while [[ -z $agent ]] && kill -0 "$timer" 2>/dev/null; do agent=$(pgrep -P "$timer" || true); sleep 0.05; done
  local deadline=$(( $(date +%s) + ${DEADLINE:-600} ))
  while kill -0 "$timer" 2>/dev/null && [[ $(offsets "$dir/home/data/registry/e2e/data.json") -lt $SIZE ]]; do
    if (( $(date +%s) > deadline )); then
      echo "  agent $bin: not done within ${DEADLINE:-600} s; its last lines:" >&2
      tail -5 "$dir/stderr.txt" >&2
      break
    fi
    sleep 0.1
  done
  end=$(date +%s.%N)
  [[ -n $agent ]] && kill -TERM "$agent" 2>/dev/null || true
  wait "$timer" || true
  report "agent $bin" "$dir/time.txt" "$(python3 -c "print($end - $start)")"
}

echo "[kafka] $LINES lines of $LINE_BYTES bytes to a 3-broker mock cluster at $BOOTSTRAP"
run_kcat
i=0
for a in "${AGENTS[@]}"; do
  i=$((i + 1))
  run_agent "$i" "$a"
done
run_kcat
