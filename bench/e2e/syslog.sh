#!/usr/bin/env bash
# End-to-end throughput of the syslog input: RFC 3164 frames from a bounded
# generator over 1, 8 and 64 TCP connections and over UDP on loopback, through
# the agent into the file output on a tmpfs. Prints frames per second (from
# the first frame sent to the last line written), the agent's CPU seconds and
# its peak RSS. UDP is sent as fast as one sender goes, to the input's
# default settings (udp) and with a 64 MiB read_buffer (udp64m); what the
# socket drops shows as frames missing. Given several agents (a baseline
# first, say), each case runs for each of them in turn, in one run.
#
#   bench/e2e/syslog.sh [path/to/skerry ...] [frames, default 1000000]
set -euo pipefail

AGENTS=()
FRAMES=1000000
for a in "$@"; do
  if [[ $a =~ ^[0-9]+$ ]]; then FRAMES=$a; else AGENTS+=("$a"); fi
done
[[ ${#AGENTS[@]} -gt 0 ]] || AGENTS=(build/release/skerry)
for i in "${!AGENTS[@]}"; do
  [[ -x ${AGENTS[$i]} ]] || { echo "no agent at ${AGENTS[$i]}" >&2; exit 1; }
  AGENTS[$i]=$(realpath "${AGENTS[$i]}")
done
WORK=${WORK:-/dev/shm/skerry-syslog-e2e-$$}
mkdir -p "$WORK"
trap 'rm -rf "$WORK"' EXIT

python3 - "$WORK" "$FRAMES" "${AGENTS[@]}" <<'PY'
import os, signal, socket, subprocess, sys, threading, time

work, frames, agents = sys.argv[1], int(sys.argv[2]), sys.argv[3:]
FRAME = b"<34>Oct 11 22:14:15 web01 sshd[4123]: Accepted publickey for alice from 192.0.2.10 port 52814 ssh2"

def free_port(kind):
    with socket.socket(socket.AF_INET, kind) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]

def lines(path):
    n = 0
    for f in os.listdir(path):
        with open(os.path.join(path, f), "rb") as fh:
            n += sum(chunk.count(b"\n") for chunk in iter(lambda: fh.read(1 << 20), b""))
    return n

def peak_rss(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return 0

def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

def run(skerry, tag, name, proto, conns, extra=""):
    home = os.path.join(work, f"{tag}-{name}")
    out = os.path.join(home, "out")
    os.makedirs(out)
    port = free_port(socket.SOCK_STREAM if proto == "tcp" else socket.SOCK_DGRAM)
    cfg = os.path.join(home, "skerry.yml")
    with open(cfg, "w") as f:
        f.write(f"""logging: {{level: warning, to_stderr: true}}
tasks:
  - task_id: bench
    input: {{type: syslog, format: RFC3164, protocol.{proto}: {{host: "127.0.0.1:{port}"{extra}}}}}
    output: {{file: {{path: "{out}", filename: events, rotate_every_kb: 104857600, number_of_files: 2}}}}
""")
    os.chmod(cfg, 0o600)
    env = dict(os.environ, SKERRY_INSTALL_DIR=os.path.join(home, "install"))
    agent = subprocess.Popen([skerry, "--path.home", home], env=env, stderr=subprocess.DEVNULL)
    cpu0 = 0.0
    try:
        for _ in range(200):
            try:
                if proto == "tcp":
                    socket.create_connection(("127.0.0.1", port), timeout=1).close()
                break
            except OSError:
                time.sleep(0.05)
        time.sleep(0.5)
        cpu0 = cpu_seconds(agent.pid)
        start = time.monotonic()
        if proto == "tcp":
            per = frames // conns
            payload = (FRAME + b"\n") * 1000
            def send():
                with socket.create_connection(("127.0.0.1", port)) as s:
                    for _ in range(per // 1000):
                        s.sendall(payload)
            ts = [threading.Thread(target=send) for _ in range(conns)]
            for t in ts: t.start()
            for t in ts: t.join()
            want = per // 1000 * 1000 * conns
        else:
            # As fast as one sender goes; what the socket drops shows as
            # frames missing.
            s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            s.connect(("127.0.0.1", port))
            for i in range(frames):
                s.send(FRAME)
            want = frames
        deadline = time.monotonic() + 300
        got, last, last_change = 0, -1, time.monotonic()
        while time.monotonic() < deadline:
            got = lines(out)
            if got >= want:
                break
            if got != last:
                last, last_change = got, time.monotonic()
            elif time.monotonic() - last_change > 2:
                break  # nothing more is coming
            time.sleep(0.05)
        took = (time.monotonic() if got >= want else last_change) - start
        cpu = cpu_seconds(agent.pid) - cpu0
        print(f"{name:8s} {tag:3s} {got:>9d}/{want:<9d} frames  {got / took:>10.0f} frames/s  "
              f"{cpu / got * 1e6 if got else 0:>5.2f} CPU-s/M  peak RSS {peak_rss(agent.pid) // 1024} MiB", flush=True)
    finally:
        agent.send_signal(signal.SIGTERM)
        agent.wait(timeout=60)

if len(agents) > 1:
    for i, a in enumerate(agents):
        print(f"#{i}: {a}")
cases = [(f"tcp{c}", "tcp", c, "") for c in (1, 8, 64)]
cases += [("udp", "udp", 1, ""), ("udp64m", "udp", 1, ", read_buffer: 64MiB")]
for name, proto, conns, extra in cases:
    for i, a in enumerate(agents):
        run(a, f"#{i}", name, proto, conns, extra)
PY
