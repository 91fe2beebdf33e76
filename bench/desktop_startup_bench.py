#!/usr/bin/env python3
"""Start-up, idle CPU and idle memory of the desktop program beside an empty WebKitGTK window.

Makes a data folder of a busy night once (a catalog of 100,000 songs and a saved show of
200 singers, by desktop_data_folder), then on a display of its own (Xvfb) and a session
bus of its own starts, in turn, the peer (empty_webview: one window, one web view, one
trivial page) twice, once compositing on the GPU as WebKitGTK does by default and once
drawing on the CPU as the program's main window does, and the real `tunevane`, each from a
fresh home with a fresh copy of the data. For each run it measures the wall time from spawn
to the main window being ready (the peer's "loaded" line; the program's main page saying
"The main window is ready." in its console, which the program writes out); the cores the
whole process tree used in the first seconds after ready (the start-up catalog pass
included) and while it then idles (with no song playing), from the ticks /proc gives each
process and thread; and, after the idle, the proportional set size (PSS) summed over the
tree (the main process, its web processes, the network process).

    bench/desktop_startup_bench.py [--runs 5] [--settle 10] [--idle 10] [--build build/release]
                                   [--songs 100000] [--singers 200] [--env NAME=VALUE]...

Needs Xvfb, xdpyinfo and dbus-daemon (scripts/install-deps installs them).
"""

import argparse
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

REPO = Path(__file__).resolve().parent.parent
APP_ID = "com.tunevane.host"
READY_LINE = {"peer": "loaded ", "peer-cpu": "loaded ", "ours": "The main window is ready."}
KINDS = ("peer", "peer-cpu", "ours")
READY_TIMEOUT = 120.0


def proc_tree(root):
    """The pids of `root` and all its descendants, as /proc shows them now."""
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        ppid = int(stat[stat.rfind(")") + 2:].split()[1])
        children.setdefault(ppid, []).append(int(entry))
    tree, todo = [], [root]
    while todo:
        pid = todo.pop()
        tree.append(pid)
        todo.extend(children.get(pid, []))
    return tree


def status_field(pid, name):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith(name + ":"):
                    return line.split()[1]
    except OSError:
        pass
    return None


def pss_kib(pid):
    try:
        with open(f"/proc/{pid}/smaps_rollup") as f:
            for line in f:
                if line.startswith("Pss:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def comm(pid):
    try:
        with open(f"/proc/{pid}/comm") as f:
            return f.read().strip()
    except OSError:
        return "?"


def thread_ticks(pids):
    """Ticks (user + system) of every thread of the processes, keyed by process and thread name."""
    ticks = {}
    for pid in pids:
        process = comm(pid)
        try:
            tids = os.listdir(f"/proc/{pid}/task")
        except OSError:
            continue
        for tid in tids:
            try:
                with open(f"/proc/{pid}/task/{tid}/stat") as f:
                    stat = f.read()
            except OSError:
                continue
            name = stat[stat.index("(") + 1:stat.rfind(")")]
            fields = stat[stat.rfind(")") + 2:].split()
            key = (pid, int(tid), f"{process}/{name}")
            ticks[key] = int(fields[11]) + int(fields[12])
    return ticks


def busiest_threads(before, after, seconds, count=4):
    """The threads that used the most of a core between two readings, as text."""
    used = []
    for key, end in after.items():
        spent = end - before.get(key, 0)
        if spent > 0:
            used.append((spent, key[2]))
    used.sort(reverse=True)
    tick = os.sysconf("SC_CLK_TCK")
    return ", ".join(f"{name} {spent / tick / seconds * 100:.1f}%" for spent, name in used[:count]) or "none"


def tree_memory(root):
    """PSS of the tree in MiB, its processes by name with their PSS, and its threads."""
    procs = []
    for pid in proc_tree(root):
        procs.append((pid, comm(pid), pss_kib(pid) / 1024.0, int(status_field(pid, "Threads") or 0)))
    return procs


class Run:
    """One program started and read until it is ready, then measured and ended."""

    def __init__(self, kind, argv, env, cwd, log_path):
        self.kind = kind
        self.ready_at = None
        self.ready = threading.Event()
        self.log = open(log_path, "w")
        self.started = time.monotonic()
        self.proc = subprocess.Popen(argv, env=env, cwd=cwd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT, text=True, errors="replace")
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        marker = READY_LINE[self.kind]
        for line in self.proc.stdout:
            now = time.monotonic()
            self.log.write(f"{now - self.started:9.3f} {line}")
            self.log.flush()
            if self.ready_at is None and marker in line:
                self.ready_at = now
                self.ready.set()
        self.ready.set()

    def startup_seconds(self):
        self.ready.wait(READY_TIMEOUT)
        return None if self.ready_at is None else self.ready_at - self.started

    def end(self):
        """Ends the program and every process it started, by their pids."""
        tree = proc_tree(self.proc.pid)
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        deadline = time.monotonic() + 10
        for pid in tree[1:]:
            while os.path.exists(f"/proc/{pid}") and time.monotonic() < deadline:
                time.sleep(0.05)
            if os.path.exists(f"/proc/{pid}"):
                try:
                    os.kill(pid, signal.SIGKILL)
                except OSError:
                    pass
        self.reader.join(5)
        self.log.close()


def start_display(display):
    if Path(f"/tmp/.X11-unix/X{display.lstrip(':')}").exists():
        sys.exit(f"display {display} is taken; name another with --display")
    xvfb = subprocess.Popen(["Xvfb", display, "-screen", "0", "1920x1080x24", "-nolisten", "tcp"],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    for _ in range(100):
        if subprocess.run(["xdpyinfo", "-display", display], stdout=subprocess.DEVNULL,
                          stderr=subprocess.DEVNULL).returncode == 0:
            return xvfb
        time.sleep(0.1)
    xvfb.kill()
    sys.exit("Xvfb did not come up")


def start_bus():
    # Its own notes (services it starts, a limit it may not raise) are not the programs'.
    bus = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1"], stdout=subprocess.PIPE,
                           stderr=subprocess.DEVNULL, text=True)
    address = bus.stdout.readline().strip()
    if not address:
        bus.kill()
        sys.exit("the session bus did not start")
    return bus, address


def fresh_home(work, name):
    home = work / name
    for sub in ("home", "data", "config", "cache"):
        (home / sub).mkdir(parents=True)
    return home


def environment(base, home):
    env = dict(base)
    env.update({"HOME": str(home / "home"), "XDG_DATA_HOME": str(home / "data"),
                "XDG_CONFIG_HOME": str(home / "config"), "XDG_CACHE_HOME": str(home / "cache")})
    return env


def median(values):
    values = [v for v in values if v is not None]
    return statistics.median(values) if values else float("nan")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--runs", type=int, default=5, help="measured runs of each program (default 5)")
    parser.add_argument("--settle", type=float, default=10.0,
                        help="seconds after ready before the idle is measured (default 10)")
    parser.add_argument("--idle", type=float, default=10.0,
                        help="seconds of idle measured, after which the memory is read (default 10)")
    parser.add_argument("--songs", type=int, default=100000)
    parser.add_argument("--singers", type=int, default=200)
    parser.add_argument("--build", type=Path, default=REPO / "build" / "release")
    parser.add_argument("--display", default=":97")
    parser.add_argument("--work", type=Path, help="folder for the data and the logs (default: a new temporary one)")
    parser.add_argument("--keep", action="store_true", help="keep the work folder")
    parser.add_argument("--env", action="append", default=[], metavar="NAME=VALUE",
                        help="set for both programs (e.g. WEBKIT_SKIA_ENABLE_CPU_RENDERING=1); may be repeated")
    args = parser.parse_args()
    if args.runs < 0 or args.idle <= 0 or args.settle <= 0:
        parser.error("--runs is 0 or more, --settle and --idle more than 0")

    tunevane = args.build / "host-app" / "tunevane"
    peer = args.build / "bench" / "empty_webview"
    maker = args.build / "bench" / "desktop_data_folder"
    for program in (tunevane, peer, maker):
        if not os.access(program, os.X_OK):
            sys.exit(f"{program} is missing: cmake --build --preset release --target tunevane empty_webview "
                     "desktop_data_folder")
    for tool in ("Xvfb", "xdpyinfo", "dbus-daemon"):
        if shutil.which(tool) is None:
            sys.exit(f"{tool} is missing (scripts/install-deps installs it)")

    work = args.work or Path(tempfile.mkdtemp(prefix="tunevane-startup-"))
    work.mkdir(parents=True, exist_ok=True)
    prepared = work / "prepared" / APP_ID
    if not prepared.exists():
        subprocess.run([str(maker), str(prepared), str(args.songs), str(args.singers)], check=True)
    runtime = work / "runtime"
    runtime.mkdir(mode=0o700, exist_ok=True)

    xvfb = start_display(args.display)
    bus, address = start_bus()
    # The same environment for both, and nothing of the caller's desktop: no accessibility
    # bus (its start-up would be timed too), a runtime folder of the run's own.
    base = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "DISPLAY": args.display,
            "DBUS_SESSION_BUS_ADDRESS": address, "XDG_RUNTIME_DIR": str(runtime), "NO_AT_BRIDGE": "1",
            "LANG": os.environ.get("LANG", "C.UTF-8")}
    for setting in args.env:
        name, _, value = setting.partition("=")
        base[name] = value
    results = {kind: [] for kind in KINDS}
    load_before = os.getloadavg()
    try:
        order = [(k, -1) for k in KINDS] + [(k, i) for i in range(args.runs) for k in KINDS]
        for kind, index in order:
            name = f"{kind}-{'warm-up' if index < 0 else index + 1}"
            home = fresh_home(work, name)
            if kind == "ours":
                shutil.copytree(prepared, home / "data" / APP_ID)
                # A host's catalog was written long before the show: the fresh copy's
                # 69 MB of unwritten pages would otherwise go to the disk during the
                # start, at the first fsync, and be timed as the program's.
                os.sync()
                argv = [str(tunevane)]
            else:
                argv = [str(peer), "--stay"] + (["--cpu"] if kind == "peer-cpu" else [])
            run = Run(kind, argv, environment(base, home), home, work / f"{name}.log")
            try:
                seconds = run.startup_seconds()
                if seconds is None:
                    print(f"{name}: never ready (see {work / (name + '.log')})", file=sys.stderr)
                    continue
                # The first seconds after ready (what the program still does at start),
                # then the idle: an idle program uses next to none.
                first, first_at = thread_ticks(proc_tree(run.proc.pid)), time.monotonic()
                time.sleep(max(0.0, run.ready_at + args.settle - time.monotonic()))
                before, before_at = thread_ticks(proc_tree(run.proc.pid)), time.monotonic()
                time.sleep(args.idle)
                after, after_at = thread_ticks(proc_tree(run.proc.pid)), time.monotonic()
                procs = tree_memory(run.proc.pid)
            finally:
                run.end()
            tick = os.sysconf("SC_CLK_TCK")
            # Threads that ended in between are not counted: a start's short-lived helpers
            # make the first figure a floor.
            settle_cpu = (sum(before.values()) - sum(first.get(k, 0) for k in before)) / tick / (before_at - first_at)
            idle_cpu = (sum(after.values()) - sum(before.get(k, 0) for k in after)) / tick / (after_at - before_at)
            pss = sum(p[2] for p in procs)
            web = sum(1 for p in procs if p[1].startswith("WebKitWebProc"))
            net = sum(1 for p in procs if p[1].startswith("WebKitNetwork"))
            threads = sum(p[3] for p in procs)
            parts = ", ".join(f"{p[1]} {p[2]:.0f}" for p in procs)
            print(f"{name:>14}: ready {seconds * 1000:7.0f} ms  PSS {pss:6.1f} MiB  web {web} net {net} "
                  f"threads {threads}  CPU first {args.settle:g} s {settle_cpu * 100:4.1f}%, "
                  f"idle {idle_cpu * 100:4.1f}%  [{parts}]", flush=True)
            print(f"{'':>16}busiest idle threads: {busiest_threads(before, after, after_at - before_at)}", flush=True)
            if index >= 0:
                results[kind].append({"seconds": seconds, "pss": pss, "web": web, "net": net, "threads": threads,
                                      "settle_cpu": settle_cpu, "idle_cpu": idle_cpu})
    finally:
        # What the bus started for the programs (the accessibility bus, the keyring) is
        # ended with it.
        helpers = proc_tree(bus.pid)[1:]
        bus.terminate()
        xvfb.terminate()
        bus.wait()
        xvfb.wait()
        for pid in helpers:
            try:
                os.kill(pid, signal.SIGTERM)
            except OSError:
                pass
    load_after = os.getloadavg()

    def summary(kind):
        r = results[kind]
        return {"seconds": median([x["seconds"] for x in r]), "pss": median([x["pss"] for x in r]),
                "web": sorted({x["web"] for x in r}), "threads": median([x["threads"] for x in r]),
                "settle_cpu": median([x["settle_cpu"] for x in r]), "idle_cpu": median([x["idle_cpu"] for x in r])}

    peer, cpu_peer, ours = summary("peer"), summary("peer-cpu"), summary("ours")
    print()
    print(f"catalog {args.songs} songs, show {args.singers} singers, no song playing, "
          f"{len(results['ours'])} runs each; idle measured from {args.settle:g} s after ready for {args.idle:g} s, "
          "then the memory read")
    print(f"start-up to main window ready: ours {ours['seconds'] * 1000:.0f} ms, peer {peer['seconds'] * 1000:.0f} ms "
          f"(on the CPU {cpu_peer['seconds'] * 1000:.0f} ms), ratio {ours['seconds'] / peer['seconds']:.2f}x "
          "(goal <= 1.5x)")
    print(f"idle PSS of the process tree: ours {ours['pss']:.1f} MiB; peer drawing on the CPU as the main window "
          f"does {cpu_peer['pss']:.1f} MiB, ratio {ours['pss'] / cpu_peer['pss']:.2f}x (goal <= 1.5x); "
          f"peer compositing on the GPU {peer['pss']:.1f} MiB, ratio {ours['pss'] / peer['pss']:.2f}x")
    print(f"idle CPU of the process tree (median, one core = 100%): ours {ours['idle_cpu'] * 100:.2f}% (goal <= 2%), "
          f"peer on the CPU {cpu_peer['idle_cpu'] * 100:.2f}%, peer on the GPU {peer['idle_cpu'] * 100:.2f}%; "
          f"in the first {args.settle:g} s after ready: ours {ours['settle_cpu'] * 100:.1f}%, "
          f"peer on the CPU {cpu_peer['settle_cpu'] * 100:.1f}%")
    print(f"web processes: ours {ours['web']}, peer {peer['web']}; threads (median): ours {ours['threads']:g}, "
          f"peer {peer['threads']:g}")
    print("load average before: {:.2f} {:.2f} {:.2f}; after: {:.2f} {:.2f} {:.2f}".format(*load_before, *load_after))
    if args.keep or args.work:
        print(f"logs and data in {work}")
    else:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
