#!/usr/bin/env bash
# End-to-end throughput of the syslog input: RFC 3164 frames from a bounded
# generator over 1, 8 and 64 TCP connections and over UDP on loopback, through
# the agent into the file output on a tmpfs. Prints frames per second while
# the stream flows (from the first frame sent to the time 99 % of them were
# written: the last batch may wait for a flush timer, the agent's queue's or
# rsyslog's file's, up to a second, half of a run here) and, beside it, to the
# last line written; CPU seconds per million frames and peak RSS. The output
# is counted as it grows, a few milliseconds apart. UDP is sent as fast as
# one sender goes (or at UDP_RATE frames per second, by four senders), to the
# input's default settings (udp) and with a 64 MiB read_buffer (udp64m); what
# the socket drops shows as frames missing. Given several agents (a baseline
# first, say), each case runs for each of them in turn, in one run; when
# rsyslogd is installed it runs each case too, right after the agents
# (imtcp/imudp into omfile with a JSON template of the same fields). With
# ROUNDS=N each case runs N times, the order of the peers turned round each
# time; the medians follow, and each peer's rate and CPU against rsyslogd's
# of the same round: this machine's speed drifts, so only runs side by side
# compare.
#
#   bench/e2e/syslog.sh [path/to/skerry ...] [frames, default 1000000] [case ...]
#
# Cases (default: all): tcp1 tcp8 tcp64 udp udp64m.
set -euo pipefail

AGENTS=()
CASES=()
FRAMES=1000000
for a in "$@"; do
  if [[ $a =~ ^[0-9]+$ ]]; then FRAMES=$a
  elif [[ $a =~ ^(tcp[0-9]+|udp|udp64m)$ ]]; then CASES+=("$a")
  else AGENTS+=("$a"); fi
done
[[ ${#AGENTS[@]} -gt 0 ]] || AGENTS=(build/release/skerry)
for i in "${!AGENTS[@]}"; do
  [[ -x ${AGENTS[$i]} ]] || { echo "no agent at ${AGENTS[$i]}" >&2; exit 1; }
  AGENTS[$i]=$(realpath "${AGENTS[$i]}")
done
RSYSLOGD=$(command -v rsyslogd || true)
WORK=${WORK:-/dev/shm/skerry-syslog-e2e-$$}
mkdir -p "$WORK"
trap 'rm -rf "$WORK"' EXIT

python3 - "$WORK" "$FRAMES" "${UDP_RATE:-0}" "$RSYSLOGD" "${ROUNDS:-1}" "${CASES[*]:-}" "${AGENTS[@]}" <<'PY'
import multiprocessing, os, signal, socket, statistics, subprocess, sys, threading, time

work, frames, udp_rate, rsyslogd, rounds, wanted, agents = (sys.argv[1], int(sys.argv[2]), int(sys.argv[3]),
                                                            sys.argv[4], max(1, int(sys.argv[5])), sys.argv[6].split(),
                                                            sys.argv[7:])
FRAME = b"<34>Oct 11 22:14:15 web01 sshd[4123]: Accepted publickey for alice from 192.0.2.10 port 52814 ssh2"

def free_port(kind):
    with socket.socket(socket.AF_INET, kind) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]

class Counter:
    """Lines written under a directory, counted as they come: each poll reads
    only what was appended since the last one, so polling stays cheap and the
    end of a case is seen within a few milliseconds."""
    def __init__(self, path, mark):
        self.path, self.offsets, self.got = path, {}, 0
        self.mark, self.marked = mark, None

    def poll(self):
        for f in os.listdir(self.path):
            with open(os.path.join(self.path, f), "rb") as fh:
                fh.seek(self.offsets.get(f, 0))
                while chunk := fh.read(1 << 20):
                    self.offsets[f] = self.offsets.get(f, 0) + len(chunk)
                    self.got += chunk.count(b"\n")
        if self.marked is None and self.got >= self.mark:
            self.marked = time.monotonic()
        return self.got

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

def start_skerry(skerry, home, out, proto, port, big_buffer):
    extra = ", read_buffer: 64MiB" if big_buffer else ""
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

def start_rsyslogd(home, out, proto, port, big_buffer):
    cfg = os.path.join(home, "rsyslog.conf")
    rcvbuf = ' rcvbufSize="64m"' if big_buffer else ""
    listen = (f'module(load="imtcp")\ninput(type="imtcp" address="127.0.0.1" port="{port}")' if proto == "tcp" else
              f'module(load="imudp")\ninput(type="imudp" address="127.0.0.1" port="{port}"{rcvbuf})')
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
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

def run(agent, tag, name, proto, conns, big_buffer, round_no):
    """Runs one case; returns its rate to 99 % (None if not reached) and CPU-s per million."""
    home = os.path.join(work, f"{tag}-{name}-{round_no}")
    out = os.path.join(home, "out")
    os.makedirs(out)
    port = free_port(socket.SOCK_STREAM if proto == "tcp" else socket.SOCK_DGRAM)
    if agent == "rsyslogd":
        proc = start_rsyslogd(home, out, proto, port, big_buffer)
    else:
        proc = start_skerry(agent, home, out, proto, port, big_buffer)
    try:
        for _ in range(200):
            try:
                if proto == "tcp":
                    socket.create_connection(("127.0.0.1", port), timeout=1).close()
                break
            except OSError:
                time.sleep(0.05)
        time.sleep(0.5)
        want = frames // conns // 1000 * 1000 * conns if proto == "tcp" else frames
        counter = Counter(out, want * 99 // 100)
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
            # Counted while sent, so the first count after sending is short.
            while any(t.is_alive() for t in ts):
                counter.poll()
                time.sleep(0.005)
            for t in ts: t.join()
        else:
            if udp_rate > 0:
                # One sender does not reach such rates: four, each with a
                # quarter of the frames at a quarter of the rate.
                def send(share, rate):
                    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
                    s.connect(("127.0.0.1", port))
                    for i in range(0, share, 250):
                        due = start + i / rate
                        while time.monotonic() < due:
                            pass
                        for _ in range(min(250, share - i)):
                            s.send(FRAME)
                fork = multiprocessing.get_context("fork")  # the sender is a closure
                shares = [frames * (k + 1) // 4 - frames * k // 4 for k in range(4)]
                senders = [fork.Process(target=send, args=(share, udp_rate / 4)) for share in shares]
                for p in senders: p.start()
                while any(p.is_alive() for p in senders):
                    counter.poll()
                    time.sleep(0.005)
                for p in senders: p.join()
            else:
                s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
                s.connect(("127.0.0.1", port))
                for i in range(frames):
                    s.send(FRAME)
            sent_rate = frames / (time.monotonic() - start)
        deadline = time.monotonic() + 300
        last, last_change = -1, time.monotonic()
        while time.monotonic() < deadline:
            got = counter.poll()
            if got >= want:
                break
            if got != last:
                last, last_change = got, time.monotonic()
            elif time.monotonic() - last_change > 2:
                break  # nothing more is coming
            time.sleep(0.005)
        took = (time.monotonic() if got >= want else last_change) - start
        cpu = cpu_seconds(proc.pid) - cpu0
        rate = f"{counter.mark / (counter.marked - start):8.0f}" if counter.marked else "       -"
        sent = f"  sent at {sent_rate:.0f}/s" if proto == "udp" else ""
        print(f"{name:8s} {tag:9s} {got:>9d}/{want:<9d} frames  {rate} frames/s  ({got / took:>7.0f} to the last)  "
              f"{cpu / got * 1e6 if got else 0:>5.2f} CPU-s/M  peak RSS {peak_rss(proc.pid) // 1024} MiB{sent}", flush=True)
        return (counter.mark / (counter.marked - start) if counter.marked else None), (cpu / got * 1e6 if got else 0)
    finally:
        proc.send_signal(signal.SIGTERM)
        proc.wait(timeout=60)

peers = [(a, f"#{i}") for i, a in enumerate(agents)] + ([("rsyslogd", "rsyslogd")] if rsyslogd else [])
if len(peers) > 1:
    for a, tag in peers:
        print(f"{tag}: {a if a != 'rsyslogd' else rsyslogd}")
cases = [(f"tcp{c}", "tcp", c, False) for c in (1, 8, 64)]
cases += [("udp", "udp", 1, False), ("udp64m", "udp", 1, True)]
def median(xs):
    xs = [x for x in xs if x is not None]
    return statistics.median(xs) if xs else None

for name, proto, conns, big in cases:
    if wanted and name not in wanted:
        continue
    results = {tag: [] for _, tag in peers}
    for r in range(rounds):
        for a, tag in (peers if r % 2 == 0 else peers[::-1]):
            results[tag].append(run(a, tag, name, proto, conns, big, r))
    if rounds == 1:
        continue
    for tag, rs in results.items():
        rate, cpu = median([x[0] for x in rs]), median([x[1] for x in rs])
        line = f"{name:8s} {tag:9s} median of {rounds}: {rate or 0:8.0f} frames/s  {cpu:5.2f} CPU-s/M"
        if tag != "rsyslogd" and "rsyslogd" in results:
            ref = results["rsyslogd"]
            rr = median([x[0] / y[0] if x[0] and y[0] else None for x, y in zip(rs, ref)])
            cr = median([x[1] / y[1] if y[1] else None for x, y in zip(rs, ref)])
            line += f"  against rsyslogd in the same round: rate {rr or 0:.2f}x, CPU {cr or 0:.2f}x"
        print(line, flush=True)
PY
