#!/usr/bin/env bash
# End-to-end throughput of one task: generated files of 200-byte lines read by
# the log input and written by an output on a tmpfs. Prints lines per second,
# CPU seconds per million lines and the agent's peak RSS for each case,
# beside `cat FILES > /dev/null` on the same files as the floor.
#
#   bench/e2e/run.sh [path/to/skerry] [size in MiB, default 1024] [case...]
#
# Cases (default: all):
#   file      one file to the file output, default settings (max_procs 1)
#   file8     8 files read at once to the file output, max_procs 0
#   console   one file to the console output, standard output to /dev/null
#   many      2000 files of 500 lines each (whatever the size), harvesters
#             kept open at their end (no close_eof), max_procs 1
#   idle      10 000 files watched without new lines for 60 s: threads and
#             CPU share of one core (nothing is read; size is ignored)
#
# The time of a case ends when every line is acknowledged in the registry:
# the registry is flushed every 100 ms, read every 50 ms, and the end is the
# modification time of the first registry file that holds every offset, so
# neither interval is counted whole in the figure. The rate is taken to the
# first registry file that holds 99 % of the lines, since the last batch may
# wait for the queue's flush timer (a second); the rate to the last line is
# printed beside it.
set -euo pipefail

SKERRY=${1:-build/release/skerry}
MIB=${2:-1024}
shift $(( $# < 2 ? $# : 2 ))
CASES=("$@")
[[ ${#CASES[@]} -gt 0 ]] || CASES=(file file8 console)
WORK=${WORK:-/dev/shm/skerry-e2e-$$}
LINE_BYTES=200

[[ -x $SKERRY ]] || { echo "no agent at $SKERRY (build it with: make build-run)" >&2; exit 1; }
SKERRY=$(realpath "$SKERRY")
mkdir -p "$WORK"
trap 'rm -rf "$WORK"' EXIT

# gen FILE LINES: LINES numbered lines of LINE_BYTES bytes each.
gen() {
  python3 - "$1" "$2" "$LINE_BYTES" <<'PY'
import sys
path, n, width = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
pad = "x" * width
with open(path, "w", buffering=1 << 20) as f:
    for i in range(n):
        head = f"{i:012d} "
        f.write(head + pad[: width - len(head) - 1] + "\n")
PY
}

# Sum of the offsets in the task's registry file.
offsets() {
  python3 - "$1" <<'PY' 2>/dev/null || echo 0
import json, sys
try:
    print(sum(s.get("offset", 0) for s in json.load(open(sys.argv[1]))))
except Exception:
    print(0)
PY
}

# acked_at REGISTRY SIZE PID: waits until the registry's offsets sum to SIZE
# (or the agent is gone) and prints the time the registry file was written
# then, the most threads the agent had meanwhile and the time of the first
# registry file that held 99 % of SIZE.
acked_at() {
  python3 - "$1" "$2" "$3" <<'PY'
import json, os, sys, time
path, size, pid = sys.argv[1], int(sys.argv[2]), sys.argv[3]
threads, end, most = 0, None, None
while end is None:
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("Threads:"):
                    threads = max(threads, int(line.split()[1]))
    except OSError:
        end = time.time()
        break
    try:
        with open(path) as f:
            # The file is replaced whole, so this is when its offsets were written.
            written = os.fstat(f.fileno()).st_mtime_ns / 1e9
            acked = sum(s.get("offset", 0) for s in json.load(f))
            if most is None and acked >= size * 99 // 100:
                most = written
            if acked >= size:
                end = written
    except (OSError, ValueError):
        pass
    if end is None:
        time.sleep(0.05)
print(f"{end:.6f} {threads} {most if most is not None else end:.6f}")
PY
}

# make_files DIR FILES LINES_EACH: FILES equal files of LINES_EACH lines.
make_files() {
  local dir=$1 files=$2 lines_each=$3
  gen "$dir/logs/big1.log" "$lines_each"
  for i in $(seq 2 "$files"); do cp "$dir/logs/big1.log" "$dir/logs/big$i.log"; done
}

# write_config DIR MAX_PROCS CLOSE_EOF OUTPUT: the task reading DIR/logs into
# OUTPUT ("file" or "console").
write_config() {
  local dir=$1 procs=$2 close_eof=$3 output=$4
  local out_yaml
  if [[ $output == file ]]; then
    out_yaml="      file:
        path: \"$dir/out\"
        filename: events
        rotate_every_kb: 104857600
        number_of_files: 2"
  else
    out_yaml="      console: {}"
  fi
  cat > "$dir/home/skerry.yml" <<YML
name: skerry-e2e
max_procs: $procs
logging:
  level: warning
  to_stderr: true
registry:
  flush: 100ms
tasks:
  - task_id: e2e
    input:
      type: log
      paths: ["$dir/logs/big[0-9]+\\\\.log"]
      close_eof: $close_eof
      harvester_limit: 0
    output:
$out_yaml
YML
}

# run_case NAME FILES MAX_PROCS OUTPUT [LINES_EACH] [CLOSE_EOF]: OUTPUT is
# "file" or "console"; LINES_EACH defaults to the size spread over the files.
run_case() {
  local name=$1 files=$2 procs=$3 output=$4
  local lines_each=${5:-$(( MIB * 1024 * 1024 / LINE_BYTES / files ))} close_eof=${6:-true}
  local dir=$WORK/$name
  mkdir -p "$dir/home" "$dir/logs" "$dir/out"
  make_files "$dir" "$files" "$lines_each"
  local lines=$(( lines_each * files ))
  local size
  size=$(cat "$dir"/logs/big*.log | wc -c)

  write_config "$dir" "$procs" "$close_eof" "$output"

  local floor_start floor_end start end
  floor_start=$(date +%s.%N)
  cat "$dir"/logs/big*.log > /dev/null
  floor_end=$(date +%s.%N)

  start=$(date +%s.%N)
  /usr/bin/time -v -o "$dir/time.txt" "$SKERRY" run -path.home "$dir/home" -c "$dir/home/skerry.yml" \
    > /dev/null 2> "$dir/stderr.txt" &
  local timer=$!
  # time(1) ignores SIGINT while it waits, so the agent itself is signalled.
  local agent=""
  while [[ -z $agent ]] && kill -0 "$timer" 2>/dev/null; do agent=$(pgrep -P "$timer" || true); sleep 0.05; done
  local threads end most
  read -r end threads most < <(acked_at "$dir/home/data/registry/e2e/data.json" "$size" "$agent")
  [[ -n $agent ]] && kill -TERM "$agent" 2>/dev/null || true
  wait "$timer" || true

  python3 - "$dir/time.txt" "$lines" "$start" "$end" "$floor_start" "$floor_end" "$size" "$name" "$files" "$procs" \
    "$output" "$threads" "$most" <<'PY'
import re, sys
text = open(sys.argv[1]).read()
lines = int(sys.argv[2])
start, end, fs, fe = map(float, sys.argv[3:7])
size = int(sys.argv[7])
name, files, procs, output, threads = sys.argv[8:13]
most = float(sys.argv[13])
def field(label):
    m = re.search(re.escape(label) + r":\s*([\d.]+)", text)
    return float(m.group(1)) if m else float("nan")
cpu = field("User time (seconds)") + field("System time (seconds)")
rss_kib = field("Maximum resident set size (kbytes)")
wall = end - start
print(f"[{name}] {files} file(s), {size / 2**20:.0f} MiB, {lines} lines of 200 bytes, {output} output, max_procs {procs}")
print(f"  agent: {lines * 0.99 / (most - start):,.0f} lines/s ({lines / wall:,.0f} to the last), {wall:.2f} s wall, "
      f"{cpu / (lines / 1e6):.3f} CPU s per million lines, "
      f"peak RSS {rss_kib / 1024:.1f} MiB, at most {threads} threads")
print(f"  floor (cat > /dev/null): {size / 2**20 / (fe - fs):,.0f} MiB/s, {fe - fs:.2f} s")
PY
  rm -rf "$dir"
}

# idle_case FILES: FILES one-line files, all read, then watched for 60 s
# without new lines; prints the threads and the CPU share of one core.
idle_case() {
  local files=$1 dir=$WORK/idle
  mkdir -p "$dir/home" "$dir/logs" "$dir/out"
  make_files "$dir" "$files" 1
  local size=$(( files * LINE_BYTES ))
  write_config "$dir" 1 false file
  "$SKERRY" run -path.home "$dir/home" -c "$dir/home/skerry.yml" > /dev/null 2> "$dir/stderr.txt" &
  local agent=$!
  local deadline=$(( $(date +%s) + 300 ))
  while kill -0 "$agent" 2>/dev/null && [[ $(offsets "$dir/home/data/registry/e2e/data.json") -lt $size ]] \
    && (( $(date +%s) < deadline )); do
    sleep 0.5
  done
  local tck
  tck=$(getconf CLK_TCK)
  cpu() { awk '{print $14 + $15}' "/proc/$agent/stat"; }
  local c0 c1 threads
  c0=$(cpu)
  sleep 60
  c1=$(cpu)
  threads=$(awk '/^Threads:/ {print $2}' "/proc/$agent/status")
  kill -TERM "$agent" 2>/dev/null || true
  wait "$agent" || true
  python3 -c "import sys; c0, c1, tck = map(float, sys.argv[1:4]); \
print(f'[idle] {sys.argv[4]} files watched for 60 s: {sys.argv[5]} threads, {100 * (c1 - c0) / tck / 60:.2f} % of one core')" \
    "$c0" "$c1" "$tck" "$files" "$threads"
  rm -rf "$dir"
}

for c in "${CASES[@]}"; do
  case $c in
    file) run_case file 1 1 file ;;
    file8) run_case file8 8 0 file ;;
    console) run_case console 1 1 console ;;
    many) run_case many 2000 1 file 500 false ;;
    idle) idle_case 10000 ;;
    *) echo "unknown case: $c" >&2; exit 2 ;;
  esac
done
