#!/usr/bin/env python3
"""CPU and wake-ups of the real program in its live set-ups, in interleaved rounds.

Each round starts every given binary once per set-up (the binaries' order alternates from round to
round), each with a fresh data folder, lets it settle, then reads over the window the CPU time of
every thread (/proc/PID/task/*/schedstat, nanoseconds on the CPU) and its context switches
(/proc/PID/task/*/status, voluntary + involuntary: the wake-ups). Set-ups:

  idle      no signal, no page, no DataLinq receiver (the default target, where nothing listens)
  live      test signal, one group, one "/events" reader, DataLinq at 60/s to a receiver that
            drains it
  streams50 live with 49 more "/events" readers

--page chromium puts one headless Chromium page in place of the one "/events" reader (only when
asked). The program gets BROWSER=true, so that it opens no browser window of its own. Prints, per
set-up and binary, the share of one core and the wake-ups per second as min / median / max over the
rounds, the busiest threads' medians, and for streams50 the increase over live in the same round.
Run it inside a network namespace of its own, as the tests are, with --no-lock:

    unshare -n bash -c 'ip link set lo up && python3 bench/live_cpu.py --no-lock \
        --binary before=/tmp/before/quorvel --binary after=build/src/brenvik/quorvel'

    options: [--setups idle,live,streams50] [--rounds 3] [--seconds 30] [--warmup 5]
             [--page events|chromium] [--taskset CPUS] [--no-lock]
"""
import argparse
import collections
import fcntl
import json
import os
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

SETUPS = ("idle", "live", "streams50")


def task_figures(pid):
    """Per thread name: (CPU seconds, context switches), summed over the live threads."""
    cpu = collections.Counter()
    switches = collections.Counter()
    base = f"/proc/{pid}/task"
    for tid in os.listdir(base):
        try:
            with open(f"{base}/{tid}/comm") as f:
                name = f.read().strip()
            with open(f"{base}/{tid}/schedstat") as f:
                cpu[name] += int(f.read().split()[0]) * 1e-9
            with open(f"{base}/{tid}/status") as f:
                for line in f:
                    if "ctxt_switches" in line:
                        switches[name] += int(line.split()[-1])
        except (OSError, ValueError, IndexError):
            pass
    return cpu, switches


def request(port, method, path, body=None):
    host = f"127.0.0.1:{port}"
    data = None if body is None else json.dumps(body).encode()
    req = urllib.request.Request(f"http://{host}{path}", data=data, method=method)
    req.add_header("Host", host)
    if body is not None:
        req.add_header("Content-Type", "application/json")
        req.add_header("Origin", f"http://{host}")
    with urllib.request.urlopen(req, timeout=5) as r:
        return json.loads(r.read() or b"{}")


class Receiver:
    """Accepts DataLinq connections and counts frames (their NUL end bytes)."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(4)
        self.port = self.sock.getsockname()[1]
        self.frames = 0
        threading.Thread(target=self._run, daemon=True).start()

    def _run(self):
        while True:
            try:
                c, _ = self.sock.accept()
            except OSError:
                return
            while True:
                try:
                    b = c.recv(65536)
                except OSError:
                    break
                if not b:
                    break
                self.frames += b.count(0)
            c.close()

    def close(self):
        self.sock.close()


class EventsReader:
    """One "/events" stream, read as fast as it comes; counts the events."""

    def __init__(self, port):
        self.events = 0
        self.sock = socket.create_connection(("127.0.0.1", port))
        self.sock.sendall(f"GET /events HTTP/1.0\r\nHost: 127.0.0.1:{port}\r\n\r\n".encode())
        threading.Thread(target=self._run, daemon=True).start()

    def _run(self):
        prev = b""
        while True:
            try:
                b = self.sock.recv(65536)
            except OSError:
                return
            if not b:
                return
            self.events += (prev + b).count(b"\n\ndata: ")
            prev = b[-8:]

    def close(self):
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.sock.close()


def run_once(binary, setup, args):
    """One program run of one set-up: (cpu %, wake-ups/s, cpu % by thread name, rates)."""
    appdata = tempfile.mkdtemp(prefix="quorvel-live-")
    env = dict(os.environ, APPDATA=appdata, BROWSER="true")
    cmd = [os.path.abspath(binary)]
    if args.taskset:
        cmd = ["taskset", "-c", args.taskset] + cmd
    proc = subprocess.Popen(cmd, env=env, cwd=os.path.dirname(cmd[-1]),
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    page = None
    receiver = None
    readers = []
    try:
        port_file = os.path.join(appdata, "Quorvel", "port.txt")
        deadline = time.time() + 20
        while not os.path.exists(port_file) or not open(port_file).read().strip():
            if time.time() > deadline or proc.poll() is not None:
                sys.exit(f"{binary} did not start")
            time.sleep(0.1)
        port = int(open(port_file).read())

        if setup != "idle":
            receiver = Receiver()
            settings = request(port, "GET", "/api/settings")
            settings = settings.get("settings", settings)
            settings["output"].update(host="127.0.0.1", port=receiver.port, rate_hz=60)
            settings["input"]["group_count"] = 1
            request(port, "PUT", "/api/settings", settings)
            request(port, "POST", "/api/test_signal", {"enabled": True})
            if args.page == "chromium":
                profile = os.path.join(appdata, "chromium")
                page = subprocess.Popen(
                    ["chromium", "--headless=new", "--no-sandbox", "--disable-gpu",
                     f"--user-data-dir={profile}", f"http://127.0.0.1:{port}/"],
                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            else:
                readers.append(EventsReader(port))
            if setup == "streams50":
                readers += [EventsReader(port) for _ in range(49)]

        time.sleep(args.warmup)
        t0 = time.monotonic()
        cpu0, sw0 = task_figures(proc.pid)
        f0 = receiver.frames if receiver else 0
        e0 = [r.events for r in readers]
        time.sleep(args.seconds)
        cpu1, sw1 = task_figures(proc.pid)
        wall = time.monotonic() - t0
        per_thread = {n: 100.0 * (cpu1[n] - cpu0.get(n, 0.0)) / wall for n in cpu1}
        total = sum(per_thread.values())
        wakeups = sum(sw1[n] - sw0.get(n, 0) for n in sw1) / wall
        rates = {"datalinq_fps": ((receiver.frames - f0) / wall) if receiver else 0.0}
        if readers:
            per_reader = [(r.events - e) / wall for r, e in zip(readers, e0)]
            rates["events_per_s_min"] = min(per_reader)
            rates["events_per_s_max"] = max(per_reader)
        return total, wakeups, per_thread, rates
    finally:
        for r in readers:
            r.close()
        if page:
            page.terminate()
            page.wait()
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(10)
        except subprocess.TimeoutExpired:
            proc.kill()
        if receiver:
            receiver.close()
        shutil.rmtree(appdata, ignore_errors=True)


def mmm(values):
    return f"{min(values):6.2f} / {statistics.median(values):6.2f} / {max(values):6.2f}"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--binary", action="append",
                    help="NAME=PATH (repeatable); default build/src/brenvik/quorvel")
    ap.add_argument("--setups", default=",".join(SETUPS))
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--seconds", type=float, default=30.0)
    ap.add_argument("--warmup", type=float, default=5.0)
    ap.add_argument("--page", choices=["events", "chromium"], default="events")
    ap.add_argument("--taskset", help="CPU list to pin the program to (taskset -c)")
    ap.add_argument("--no-lock", action="store_true",
                    help="skip /tmp/quorvel-ui.lock (only in a network namespace of its own)")
    args = ap.parse_args()
    binaries = []
    for b in args.binary or ["build/src/brenvik/quorvel"]:
        name, _, path = b.rpartition("=")
        binaries.append((name or path, path))
    setups = [s for s in args.setups.split(",") if s]
    for s in setups:
        if s not in SETUPS:
            sys.exit(f"unknown set-up {s}")
    if args.page == "chromium" and not shutil.which("chromium"):
        sys.exit("--page chromium asked for, but no chromium on PATH")

    lock = None
    if not args.no_lock:
        # The program binds the shared web ports from 8830 on, as the app and page tests do.
        lock = open("/tmp/quorvel-ui.lock", "w")
        fcntl.flock(lock, fcntl.LOCK_EX)

    results = collections.defaultdict(list)  # (setup, binary) -> [run_once results]
    for rnd in range(args.rounds):
        order = binaries if rnd % 2 == 0 else list(reversed(binaries))
        for setup in setups:
            for name, path in order:
                r = run_once(path, setup, args)
                results[(setup, name)].append(r)
                print(f"round {rnd + 1} {setup:9s} {name:8s} {r[0]:6.2f} % of one core, "
                      f"{r[1]:6.1f} wake-ups/s", flush=True)

    print(f"\n{args.rounds} interleaved rounds of {args.seconds:.0f} s, page: {args.page}; "
          "min / median / max")
    for setup in setups:
        for name, _ in binaries:
            runs = results[(setup, name)]
            print(f"{setup:9s} {name:8s} cpu % of one core {mmm([r[0] for r in runs])}   "
                  f"wake-ups/s {mmm([r[1] for r in runs])}")
            threads = collections.defaultdict(list)
            for r in runs:
                for t, v in r[2].items():
                    threads[t].append(v)
            busiest = sorted(threads.items(), key=lambda kv: -statistics.median(kv[1]))[:6]
            print("    threads (median %): " + ", ".join(
                f"{t} {statistics.median(v):.2f}" for t, v in busiest))
            rates = collections.defaultdict(list)
            for r in runs:
                for k, v in r[3].items():
                    rates[k].append(v)
            print("    rates (median): " + ", ".join(
                f"{k} {statistics.median(v):.1f}" for k, v in rates.items()))
        if setup == "streams50" and "live" in setups:
            for name, _ in binaries:
                more = [a[0] - b[0] for a, b in
                        zip(results[("streams50", name)], results[("live", name)])]
                print(f"streams50 - live, same round, {name:8s} {mmm(more)} % of one core")


if __name__ == "__main__":
    main()
