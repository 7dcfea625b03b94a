#!/usr/bin/env python3
"""Clients that stop reading, many open streams and bursts against the real program, by hand.

Starts the given binary with a fresh data folder whose "osc.json" holds the largest OSC set-up the
API accepts (16 destinations x 64 routes, 1 024-byte addresses and texts), then runs the asked
scenarios, each on a fresh program:

  streams   256 "/events" clients that never read; a new "/events" is tried every second until
            one is answered 200 (seconds printed)
  threads   40 reading "/events" streams: the program's threads before and after
  osc       600 clients with a 1 KB receive buffer that send GET "/api/osc" and never read, held
            for --hold seconds: the slowest GET "/api/state" meanwhile, RSS at start, at its peak
            and --settle seconds after they have closed
  posts     2 000 concurrent POSTs: the slowest GET "/api/state" meanwhile and the kernel's
            listen-overflow count

Loopback only; every loop is bounded.

    python3 bench/slow_clients.py --binary build-rel/src/brenvik/quorvel [--scenarios ...]
"""
import argparse
import json
import os
import resource
import selectors
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

SMALL_BUFFER = 1024


def write_osc(folder):
    text = "t" * 1024
    dests = []
    for d in range(16):
        routes = [{"key": "running", "address": "/" + ("a%02d%02d" % (d, r)) + "x" * 1018,
                   "type": "str_text", "send": "trigger", "trigger": "pulse", "text": text}
                  for r in range(64)]
        dests.append({"id": "d%08x" % (d + 1), "name": "dest %d" % d, "host": "", "port": 7000,
                      "enabled": False, "rate": 30, "send_all": True, "prefix": "/quorvel",
                      "routes": routes})
    cfg = {"version": 1, "receive": {"enabled": False, "port": 8831, "allow": []},
           "destinations": dests}
    with open(os.path.join(folder, "osc.json"), "w") as f:
        json.dump(cfg, f)


def rss_mb(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024.0
    return 0.0


def print_mappings(pid, top=12):
    """The mappings holding the most resident memory, for finding what stays after a load."""
    rows, name, total_anon = [], "", 0
    with open(f"/proc/{pid}/smaps") as f:
        for line in f:
            parts = line.split()
            if "-" in parts[0] and len(parts) >= 5:
                name = " ".join(parts[5:]) or "[anon]"
                size = (int(parts[0].split("-")[1], 16) - int(parts[0].split("-")[0], 16)) >> 10
            elif parts[0] == "Rss:" and int(parts[1]):
                rows.append((int(parts[1]), size, name))
    rows.sort(reverse=True)
    print(f"  {len(rows)} resident mappings, {sum(r[0] for r in rows) / 1024:.1f} MB")
    for rss, size, name in rows[:top]:
        print(f"  {rss:8d} KB resident of {size:8d} KB  {name}")


def threads(pid):
    return len(os.listdir(f"/proc/{pid}/task"))


def listen_overflows():
    with open("/proc/net/netstat") as f:
        lines = f.read().splitlines()
    for names, values in zip(lines[::2], lines[1::2]):
        if names.startswith("TcpExt:"):
            return int(dict(zip(names.split()[1:], values.split()[1:]))["ListenOverflows"])
    return 0


def request_bytes(port, method, path, body=None):
    host = f"127.0.0.1:{port}"
    head = f"{method} {path} HTTP/1.0\r\nHost: {host}\r\n"
    if body is None:
        return (head + "\r\n").encode()
    data = json.dumps(body).encode()
    head += (f"Content-Type: application/json\r\nOrigin: http://{host}\r\n"
             f"Content-Length: {len(data)}\r\n\r\n")
    return head.encode() + data


def exchange(port, method, path, body=None, timeout=10.0):
    """(status, seconds) of one whole request and reply; status 0 on a failure."""
    t0 = time.monotonic()
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
            s.sendall(request_bytes(port, method, path, body))
            raw = b""
            while True:
                b = s.recv(65536)
                if not b:
                    break
                raw += b
        status = int(raw[9:12]) if raw.startswith(b"HTTP/1.0 ") else 0
    except OSError:
        status = 0
    return status, time.monotonic() - t0


def stuck_client(port, path, receive_buffer=0):
    s = socket.socket()
    if receive_buffer:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, receive_buffer)
    s.connect(("127.0.0.1", port))
    s.sendall(request_bytes(port, "GET", path))
    return s


class StateProbe:
    """GET "/api/state" every pause_s on a thread of its own; keeps the slowest and the failures."""

    def __init__(self, port, pause_s=0.05):
        self.port = port
        self.pause_s = pause_s
        self.slowest = 0.0
        self.count = 0
        self.failed = 0
        self.statuses = []
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        while not self._stop.is_set():
            status, seconds = exchange(self.port, "GET", "/api/state")
            self.count += 1
            self.slowest = max(self.slowest, seconds)
            if status != 200:
                self.failed += 1
                self.statuses.append(status)
            self._stop.wait(self.pause_s)

    def stop(self):
        self._stop.set()
        self._thread.join()
        return f"GET /api/state: {self.count} probes, slowest {self.slowest:.3f} s, " \
               f"{self.failed} not 200 {self.statuses[:8]}"


class Program:
    def __init__(self, binary):
        self.appdata = tempfile.mkdtemp(prefix="quorvel-slow-")
        folder = os.path.join(self.appdata, "Quorvel")
        os.makedirs(folder)
        write_osc(folder)
        env = dict(os.environ, APPDATA=self.appdata, BROWSER="true")
        binary = os.path.abspath(binary)
        self.proc = subprocess.Popen([binary], env=env, cwd=os.path.dirname(binary),
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        port_file = os.path.join(folder, "port.txt")
        deadline = time.time() + 20
        while not os.path.exists(port_file) or not open(port_file).read().strip():
            if time.time() > deadline or self.proc.poll() is not None:
                sys.exit(f"{binary} did not start")
            time.sleep(0.1)
        self.port = int(open(port_file).read())
        self.pid = self.proc.pid

    def close(self):
        self.proc.send_signal(signal.SIGTERM)
        try:
            self.proc.wait(20)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


def scenario_streams(p, args):
    stuck = [stuck_client(p.port, "/events") for _ in range(256)]
    t0 = time.monotonic()
    time.sleep(2.0)  # every one of them has its slot
    probe = StateProbe(p.port)
    accepted = None
    refused = 0
    while time.monotonic() - t0 < 60 and accepted is None:
        s = stuck_client(p.port, "/events")
        s.settimeout(5)
        try:
            head = s.recv(64)
        except OSError:
            head = b""
        s.close()
        if head.startswith(b"HTTP/1.0 200"):
            accepted = time.monotonic() - t0
        else:
            refused += 1
            time.sleep(1.0)
    print(f"streams: a new /events accepted "
          f"{'never (60 s)' if accepted is None else f'{accepted:.1f} s'} after the 256 stuck "
          f"ones opened ({refused} refused before); {probe.stop()}")
    for s in stuck:
        s.close()


def scenario_threads(p, args):
    time.sleep(1.0)
    before = threads(p.pid)
    readers = [stuck_client(p.port, "/events") for _ in range(40)]
    stop = threading.Event()

    def drain():
        sel = selectors.DefaultSelector()
        for s in readers:
            s.setblocking(False)
            sel.register(s, selectors.EVENT_READ)
        while not stop.is_set():
            for key, _ in sel.select(0.1):
                try:
                    key.fileobj.recv(65536)
                except OSError:
                    pass

    t = threading.Thread(target=drain, daemon=True)
    t.start()
    time.sleep(3.0)
    after = threads(p.pid)
    stop.set()
    t.join()
    print(f"threads: {before} before, {after} with 40 reading streams (+{after - before})")
    for s in readers:
        s.close()


def scenario_osc(p, args):
    raw = b""
    with socket.create_connection(("127.0.0.1", p.port)) as s:
        s.sendall(request_bytes(p.port, "GET", "/api/osc"))
        while True:
            b = s.recv(1 << 20)
            if not b:
                break
            raw += b
    status, size = raw[9:12].decode(), len(raw) - raw.find(b"\r\n\r\n") - 4
    time.sleep(2.0)
    start = rss_mb(p.pid)
    if args.inspect:
        print_mappings(p.pid, 4)
    probe = StateProbe(p.port)
    peak = start
    peak_threads = 0
    stuck = []
    for _ in range(600):
        stuck.append(stuck_client(p.port, "/api/osc", SMALL_BUFFER))
        peak = max(peak, rss_mb(p.pid))
    t0 = time.monotonic()
    while time.monotonic() - t0 < args.hold:
        peak = max(peak, rss_mb(p.pid))
        peak_threads = max(peak_threads, threads(p.pid))
        time.sleep(0.05)
    for s in stuck:
        s.close()
    held = probe.stop()
    t0 = time.monotonic()
    while time.monotonic() - t0 < args.settle:
        peak = max(peak, rss_mb(p.pid))
        time.sleep(0.1)
    end = rss_mb(p.pid)
    if args.inspect:
        exchange(p.port, "GET", "/api/osc")
        time.sleep(1.0)
        print(f"  after one more GET /api/osc: {rss_mb(p.pid):.0f} MB")
        print_mappings(p.pid)
    print(f"osc: reply {size} bytes (status {status}); RSS start {start:.0f} MB, peak {peak:.0f} MB,"
          f" {args.settle:.0f} s after {end:.0f} MB ({100.0 * (end - start) / start:+.0f} %); "
          f"threads at most {peak_threads}; {held}")


def scenario_posts(p, args):
    overflows = listen_overflows()
    probe = StateProbe(p.port, 0.01)
    data = request_bytes(p.port, "POST", "/api/control", {"action": "none"})
    statuses = {}
    t0 = time.monotonic()
    for _ in range(args.rounds):
        burst(p.port, data, statuses)
    print(f"posts: {args.rounds} x 2000 in {time.monotonic() - t0:.1f} s, statuses {statuses}, "
          f"listen overflows +{listen_overflows() - overflows}; {probe.stop()}")


def burst(port, data, statuses):
    """2 000 connections at once, each sending its request as soon as it is connected."""
    sel = selectors.DefaultSelector()
    t0 = time.monotonic()
    for _ in range(2000):
        s = socket.socket()
        s.setblocking(False)
        s.connect_ex(("127.0.0.1", port))
        sel.register(s, selectors.EVENT_WRITE, [b"", False])
    open_ = 2000
    while open_ and time.monotonic() - t0 < 60:
        for key, mask in sel.select(1.0):
            s, state = key.fileobj, key.data
            try:
                if not state[1]:
                    s.sendall(data)
                    state[1] = True
                    sel.modify(s, selectors.EVENT_READ, state)
                    continue
                b = s.recv(65536)
            except OSError:
                b = b""
            if b:
                state[0] += b
                continue
            code = state[0][9:12].decode() if state[0].startswith(b"HTTP/1.0 ") else "none"
            statuses[code] = statuses.get(code, 0) + 1
            sel.unregister(s)
            s.close()
            open_ -= 1
    for key in list(sel.get_map().values()):
        key.fileobj.close()


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawTextHelpFormatter)
    ap.add_argument("--binary", required=True)
    ap.add_argument("--scenarios", default="streams,threads,osc,posts")
    ap.add_argument("--hold", type=float, default=15.0)
    ap.add_argument("--settle", type=float, default=20.0)
    ap.add_argument("--rounds", type=int, default=5, help="posts: bursts one after the other")
    ap.add_argument("--inspect", action="store_true", help="osc: list the largest mappings after")
    args = ap.parse_args()
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    for name in args.scenarios.split(","):
        p = Program(args.binary)
        try:
            globals()["scenario_" + name](p, args)
        finally:
            p.close()


if __name__ == "__main__":
    main()
