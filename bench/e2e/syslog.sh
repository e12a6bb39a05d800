#!/usr/bin/env bash
# End-to-end throughput of the syslog input: RFC 3164 frames from a bounded
# generator over 1, 8 and 64 TCP connections and over UDP on loopback, through
# the agent into the file output on a tmpfs. Prints frames per second (from
# the first frame sent to the last line written), CPU seconds per million
# frames and peak RSS. When rsyslogd is installed, the same runs go through
# it (imtcp/imudp into omfile with a JSON template) right after the agent's,
# for a side-by-side figure.
#
#   bench/e2e/syslog.sh [path/to/skerry] [frames, default 1000000] [case...]
#
# Cases (default: all): tcp1 tcp8 tcp64 udp. UDP_RATE (frames per second,
# default 0: as fast as one sender goes) paces the UDP sender.
set -euo pipefail

SKERRY=${1:-build/release/skerry}
FRAMES=${2:-1000000}
shift $(( $# < 2 ? $# : 2 ))
WORK=${WORK:-/dev/shm/skerry-syslog-e2e-$$}
[[ -x $SKERRY ]] || { echo "no agent at $SKERRY" >&2; exit 1; }
SKERRY=$(realpath "$SKERRY")
RSYSLOGD=$(command -v rsyslogd || true)
mkdir -p "$WORK"
trap 'rm -rf "$WORK"' EXIT

python3 - "$SKERRY" "$WORK" "$FRAMES" "$RSYSLOGD" "${UDP_RATE:-0}" "$@" <<'PY'
import os, signal, socket, subprocess, sys, threading, time

skerry, work, frames, rsyslogd, udp_rate = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4], int(sys.argv[5])
cases = sys.argv[6:] or ["tcp1", "tcp8", "tcp64", "udp"]
FRAME = b"<34>Oct 11 22:14:15 web01 sshd[4123]: Accepted publickey for alice from 192.0.2.10 port 52814 ssh2"
TICK = os.sysconf("SC_CLK_TCK")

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
    return (int(fields[11]) + int(fields[12])) / TICK

def start_skerry(home, out, proto, port):
    extra = ", read_buffer: 64MiB" if proto == "udp" else ""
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
    return subprocess.Popen([skerry, "--path.home", home], env=env, stderr=subprocess.DEVNULL)

def start_rsyslog(home, out, proto, port):
    cfg = os.path.join(home, "rsyslog.conf")
    listen = (f'module(load="imtcp")\ninput(type="imtcp" address="127.0.0.1" port="{port}")'
              if proto == "tcp" else
              f'module(load="imudp")\ninput(type="imudp" address="127.0.0.1" port="{port}" rcvbufSize="64m")')
    with open(cfg, "w") as f:
        f.write(f"""global(workDirectory="{home}")
{listen}
template(name="events" type="list" option.jsonf="on") {{
  property(outname="@timestamp" name="timereported" dateFormat="rfc3339" format="jsonf")
  property(outname="hostname" name="hostname" format="jsonf")
  property(outname="program" name="programname" format="jsonf")
  property(outname="pid" name="procid" format="jsonf")
  property(outname="priority" name="pri" format="jsonf")
  property(outname="facility" name="syslogfacility-text" format="jsonf")
  property(outname="severity" name="syslogseverity-text" format="jsonf")
  property(outname="message" name="msg" format="jsonf")
}}
action(type="omfile" file="{out}/events" template="events" asyncWriting="on" ioBufferSize="1m" flushOnTXEnd="off")
""")
    return subprocess.Popen([rsyslogd, "-n", "-f", cfg, "-i", os.path.join(home, "rsyslogd.pid")],
                            stderr=subprocess.DEVNULL, stdout=subprocess.DEVNULL)

def run(peer, name, proto, conns):
    home = os.path.join(work, f"{peer}-{name}")
    out = os.path.join(home, "out")
    os.makedirs(out)
    port = free_port(socket.SOCK_STREAM if proto == "tcp" else socket.SOCK_DGRAM)
    proc = (start_skerry if peer == "skerry" else start_rsyslog)(home, out, proto, port)
    try:
        for _ in range(200):
            try:
                if proto == "tcp":
                    socket.create_connection(("127.0.0.1", port), timeout=1).close()
                break
            except OSError:
                time.sleep(0.05)
        time.sleep(0.5)
        cpu0 = cpu_seconds(proc.pid)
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
            # As fast as one sender goes (or at UDP_RATE); what the socket
            # drops shows as frames missing.
            s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            s.connect(("127.0.0.1", port))
            if udp_rate > 0:
                step = 1000
                for i in range(0, frames, step):
                    due = start + i / udp_rate
                    while time.monotonic() < due:
                        pass
                    for _ in range(step):
                        s.send(FRAME)
            else:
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
        cpu = cpu_seconds(proc.pid) - cpu0
        print(f"{peer:8s} {name:6s} {got:>9d}/{want:<9d} frames  {got / took:>10.0f} frames/s  "
              f"{cpu / max(got, 1) * 1e6:6.2f} CPU-s per million  peak RSS {peak_rss(proc.pid) // 1024} MiB",
              flush=True)
    finally:
        proc.send_signal(signal.SIGTERM)
        proc.wait(timeout=60)

peers = ["skerry"] + (["rsyslogd"] if rsyslogd else [])
for c in cases:
    proto, conns = ("udp", 1) if c == "udp" else ("tcp", int(c[3:]))
    for peer in peers:
        run(peer, c, proto, conns)
PY
