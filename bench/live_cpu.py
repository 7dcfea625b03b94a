#!/usr/bin/env python3
"""CPU of the real program in its common live set-up, read from the process's own CPU time.

Starts the built binary with a fresh data folder, switches the test signal on, points DataLinq at
60 frames per second to a receiver on 127.0.0.1 that drains it, opens one page (headless Chromium
when it is on PATH, else one "/events" reader standing in for it) and reads the process's user +
system time from /proc over the measuring window. Prints the share of one core, per thread name
too. Holds /tmp/quorvel-ui.lock while the program runs, as the app and page tests do, since the
program binds the shared web ports from 8830 on.

    python3 bench/live_cpu.py [--binary build/src/brenvik/quorvel] [--seconds 60]
                              [--page chromium|events|none] [--taskset CPUS]
"""
import argparse
import collections
import fcntl
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

TICK = os.sysconf("SC_CLK_TCK")


def cpu_ticks(stat_path):
    with open(stat_path) as f:
        text = f.read()
    fields = text[text.rindex(")") + 2:].split()
    return int(fields[11]) + int(fields[12])  # utime + stime


def threads(pid):
    out = collections.Counter()
    base = f"/proc/{pid}/task"
    for tid in os.listdir(base):
        try:
            with open(f"{base}/{tid}/comm") as f:
                name = f.read().strip()
            out[name] += cpu_ticks(f"{base}/{tid}/stat")
        except OSError:
            pass
    return out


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
    """Accepts DataLinq connections and counts bytes and end-of-message bytes (NUL)."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(4)
        self.port = self.sock.getsockname()[1]
        self.bytes = 0
        self.frames = 0
        threading.Thread(target=self._run, daemon=True).start()

    def _run(self):
        while True:
            try:
                c, _ = self.sock.accept()
            except OSError:
                return
            while True:
                b = c.recv(65536)
                if not b:
                    break
                self.bytes += len(b)
                self.frames += b.count(0)
            c.close()


def events_reader(port, counter):
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(f"GET /events HTTP/1.0\r\nHost: 127.0.0.1:{port}\r\n\r\n".encode())
    prev = b""
    while True:
        b = s.recv(65536)
        if not b:
            return
        counter[0] += (prev + b).count(b"\n\ndata: ")
        prev = b[-8:]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--binary", default="build/src/brenvik/quorvel")
    ap.add_argument("--seconds", type=float, default=60.0)
    ap.add_argument("--warmup", type=float, default=8.0)
    ap.add_argument("--page", choices=["chromium", "events", "none"],
                    default="chromium" if shutil.which("chromium") else "events")
    ap.add_argument("--taskset", help="CPU list to pin the program to (taskset -c)")
    args = ap.parse_args()

    appdata = tempfile.mkdtemp(prefix="quorvel-live-")
    env = dict(os.environ, APPDATA=appdata, QUORVEL_BROWSER="/bin/true")
    cmd = [os.path.abspath(args.binary)]
    if args.taskset:
        cmd = ["taskset", "-c", args.taskset] + cmd
    lock = open("/tmp/quorvel-ui.lock", "w")
    fcntl.flock(lock, fcntl.LOCK_EX)
    proc = subprocess.Popen(cmd, env=env, cwd=os.path.dirname(cmd[-1]),
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    page = None
    try:
        port_file = os.path.join(appdata, "Quorvel", "port.txt")
        deadline = time.time() + 20
        while not os.path.exists(port_file) or not open(port_file).read().strip():
            if time.time() > deadline or proc.poll() is not None:
                sys.exit("the program did not start")
            time.sleep(0.1)
        port = int(open(port_file).read())

        receiver = Receiver()
        settings = request(port, "GET", "/api/settings")
        settings = settings.get("settings", settings)
        settings["output"].update(host="127.0.0.1", port=receiver.port, rate_hz=60)
        request(port, "PUT", "/api/settings", settings)
        request(port, "POST", "/api/test_signal", {"enabled": True})

        events = [0]
        if args.page == "chromium":
            profile = os.path.join(appdata, "chromium")
            page = subprocess.Popen(
                ["chromium", "--headless=new", "--no-sandbox", "--disable-gpu",
                 f"--user-data-dir={profile}", f"http://127.0.0.1:{port}/"],
                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        elif args.page == "events":
            threading.Thread(target=events_reader, args=(port, events), daemon=True).start()

        time.sleep(args.warmup)
        stat = f"/proc/{proc.pid}/stat"
        t0, c0, th0 = time.monotonic(), cpu_ticks(stat), threads(proc.pid)
        f0, e0 = receiver.frames, events[0]
        time.sleep(args.seconds)
        t1, c1, th1 = time.monotonic(), cpu_ticks(stat), threads(proc.pid)
        wall = t1 - t0
        print(f"window {wall:.1f} s, page: {args.page}")
        print(f"process CPU: {100.0 * (c1 - c0) / TICK / wall:.2f} % of one core")
        print(f"DataLinq frames received: {(receiver.frames - f0) / wall:.1f} /s")
        if args.page == "events":
            print(f"events received: {(events[0] - e0) / wall:.1f} /s")
        for name, ticks in sorted(th1.items(), key=lambda kv: -(kv[1] - th0.get(kv[0], 0))):
            d = ticks - th0.get(name, 0)
            if d > 0:
                print(f"  {name:16s} {100.0 * d / TICK / wall:6.2f} %")
    finally:
        if page:
            page.terminate()
            page.wait()
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(10)
        except subprocess.TimeoutExpired:
            proc.kill()
        shutil.rmtree(appdata, ignore_errors=True)


if __name__ == "__main__":
    main()
