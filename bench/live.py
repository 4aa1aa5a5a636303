#!/usr/bin/env python3
"""Measures live updates of the release build in window-less `quarvel --serve` processes.

    bench/live.py [--saves N] [--idle-minutes M] [--folders N]

- save to findable: N saves (write aside, rename over the file, as editors save), each with a new
  word; the time from the rename until a search over the loopback page finds the word (p50, p95).
- idle CPU: CPU time (user + system) of a serving process whose watched folders do not change, over
  M minutes, with watching on and, beside it at the same time, with watching off.
- memory per watched folders: resident memory of a process that watches a tree of N folders, less
  that of the same process with watching off, and the kernel's unreclaimable slab growth while the
  watches were made (the watches live in the kernel, not in the process).

Every process gets a scratch program folder of its own (QUARVEL_HOME). Prints a Markdown section.
"""
import argparse
import json
import os
import re
import shutil
import signal
import statistics
import subprocess
import tempfile
import time
import urllib.request
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
QUARVEL = ROOT / "build" / "release" / "quarvel"


class Server:
    def __init__(self, home: Path, settings: str, folders=("docs",)):
        self.home = home
        lines = ["[index]", "update_on_start = はい", settings, "[folders]"]
        lines += [f"{i + 1} = {home / f}" for i, f in enumerate(folders)]
        (home / "quarvel.ini").write_text("\n".join(lines) + "\n", encoding="utf-8")
        env = dict(os.environ, QUARVEL_HOME=str(home))
        self.out = open(home / "serve.out", "w")
        self.proc = subprocess.Popen([str(QUARVEL), "--serve"], env=env, stdout=self.out, stderr=subprocess.STDOUT)
        deadline = time.time() + 60
        while time.time() < deadline:
            m = re.search(r"http://127\.0\.0\.1:(\d+)/\?token=([0-9a-f]+)", (home / "serve.out").read_text())
            if m:
                self.port, self.token = int(m[1]), m[2]
                break
            time.sleep(0.05)
        else:
            raise RuntimeError("the server did not start")

    def call(self, op, *args):
        req = urllib.request.Request(f"http://127.0.0.1:{self.port}/api/{op}", data=json.dumps(list(args)).encode(),
                                     headers={"X-Kelmora-Token": self.token, "Content-Type": "application/json"})
        with urllib.request.urlopen(req, timeout=60) as r:
            return json.loads(r.read())

    def wait_ready(self, watching=True, timeout=1800):
        deadline = time.time() + timeout
        while time.time() < deadline:
            s = self.call("index_status")
            if s.get("watching") == watching and not s.get("running") and "finished_at" in s:
                return s
            time.sleep(0.2)
        raise RuntimeError("the server never became ready: " + json.dumps(s, ensure_ascii=False))

    def cpu_seconds(self):
        fields = Path(f"/proc/{self.proc.pid}/stat").read_text().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

    def rss_kib(self):
        for line in Path(f"/proc/{self.proc.pid}/status").read_text().splitlines():
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
        return 0

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        try:
            self.proc.wait(30)
        except subprocess.TimeoutExpired:
            self.proc.kill()
        self.out.close()


def slab_kib():
    for line in Path("/proc/meminfo").read_text().splitlines():
        if line.startswith("SUnreclaim:"):
            return int(line.split()[1])
    return 0


def save_to_findable(scratch: Path, saves: int):
    home = scratch / "saves"
    docs = home / "docs"
    docs.mkdir(parents=True)
    for i in range(200):
        (docs / f"d{i // 20}").mkdir(exist_ok=True)
        (docs / f"d{i // 20}" / f"f{i}.txt").write_text(f"background file {i}\n", encoding="utf-8")
    srv = Server(home, "")
    try:
        srv.wait_ready()
        latencies = []
        target = docs / "d3" / "report.txt"
        for n in range(saves):
            word = f"savedword{n:04d}x"
            aside = target.with_suffix(".txt.part")
            aside.write_text(f"report version {n}: {word}\n", encoding="utf-8")
            t0 = time.perf_counter()
            os.replace(aside, target)
            while srv.call("search", word).get("total") != 1:
                if time.perf_counter() - t0 > 60:
                    raise RuntimeError(f"save {n} never became findable")
                time.sleep(0.005)
            latencies.append(time.perf_counter() - t0)
        runs = srv.call("index_status").get("live_runs")
        return latencies, runs
    finally:
        srv.stop()


def idle_cpu(scratch: Path, minutes: float):
    servers = {}
    for name, setting in (("on", "live_update = はい"), ("off", "live_update = いいえ")):
        home = scratch / f"idle-{name}"
        docs = home / "docs"
        for i in range(1000):
            d = docs / f"d{i // 10}"
            d.mkdir(parents=True, exist_ok=True)
            (d / f"f{i}.txt").write_text(f"idle file {i}\n", encoding="utf-8")
        servers[name] = Server(home, setting)
    try:
        for name, srv in servers.items():
            srv.wait_ready(watching=name == "on")
        time.sleep(5)
        before = {name: srv.cpu_seconds() for name, srv in servers.items()}
        time.sleep(minutes * 60)
        return {name: srv.cpu_seconds() - before[name] for name, srv in servers.items()}, \
            servers["on"].call("index_status").get("watch_folders")
    finally:
        for srv in servers.values():
            srv.stop()


def memory_per_folders(scratch: Path, folders: int):
    result = {}
    for name, setting in (("off", "live_update = いいえ"), ("on", "live_update = はい")):
        home = scratch / f"mem-{name}"
        docs = home / "docs"
        side = int(folders ** 0.5)
        for a in range(side):
            for b in range((folders - side) // side + 1):
                (docs / f"a{a}" / f"b{b}").mkdir(parents=True, exist_ok=True)
        slab_before = slab_kib()
        srv = Server(home, setting)
        try:
            s = srv.wait_ready(watching=name == "on")
            time.sleep(3)
            result[name] = {"rss": srv.rss_kib(), "slab": slab_kib() - slab_before,
                            "watched": s.get("watch_folders", 0)}
        finally:
            srv.stop()
    return result


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--saves", type=int, default=100)
    ap.add_argument("--idle-minutes", type=float, default=10)
    ap.add_argument("--folders", type=int, default=10000)
    ap.add_argument("--only", choices=["saves", "idle", "memory"])
    args = ap.parse_args()
    if not QUARVEL.exists():
        raise SystemExit(f"{QUARVEL} is missing: cmake --preset release && cmake --build --preset release --target quarvel")
    scratch = Path(tempfile.mkdtemp(prefix="kelmora-live-"))
    try:
        print(f"## Live updates ({time.strftime('%Y-%m-%d')}, release build, `bench/live.py`)\n")
        if args.only in (None, "saves"):
            lat, runs = save_to_findable(scratch, args.saves)
            q = statistics.quantiles(lat, n=100)
            print(f"- Save to findable over {len(lat)} saves (write aside, rename over the file, search over the "
                  f"loopback page every 5 ms): p50 {statistics.median(lat) * 1000:.0f} ms, p95 {q[94] * 1000:.0f} ms, "
                  f"max {max(lat) * 1000:.0f} ms; {runs} small runs.")
        if args.only in (None, "idle"):
            cpu, watched = idle_cpu(scratch, args.idle_minutes)
            print(f"- Idle CPU over {args.idle_minutes:g} minutes, 1,000 files in {watched} watched folders: "
                  f"{cpu['on'] * 1000:.0f} ms with watching on, {cpu['off'] * 1000:.0f} ms with it off "
                  f"(whole process: page server and periodic loop included).")
        if args.only in (None, "memory"):
            mem = memory_per_folders(scratch, args.folders)
            on, off = mem["on"], mem["off"]
            per = 10000 / max(on["watched"], 1)
            print(f"- Memory for {on['watched']:,} watched folders: resident memory {on['rss'] / 1024:.1f} MB with watching, "
                  f"{off['rss'] / 1024:.1f} MB without (+{(on['rss'] - off['rss']) * per / 1024:.1f} MB per 10,000 folders); "
                  f"kernel unreclaimable slab grew by {on['slab'] / 1024:.1f} MB with watching and "
                  f"{off['slab'] / 1024:.1f} MB without (machine-wide, other processes included).")
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    main()
