#!/usr/bin/env python3
"""What following the player costs in a Windows Java VM under Wine: `--watch` against the
stand-in player, at the default interval (200 ms) and at 1000 ms, with the CPU time of the VM's
process and of the prefix's wineserver (which answers each open, map and unmap of the block), over
SECONDS each. The difference over the looks it adds is a look's CPU time in the VM and in the
wineserver.

    wine_looks.py PREFIX JAVA_EXE CLI_JAR PLAYER_EXE SECONDS [VM OPTIONS...]

JAVA_EXE and CLI_JAR as the Windows VM names them (Z:\\...); PLAYER_EXE as this system does.
Prints one line per interval:
    wine-watch INTERVAL_MS VM_PERCENT WINESERVER_PERCENT WAKEUPS_PER_SECOND SECONDS
Linux only (/proc). Nothing here passes or fails on a time.
"""
import os
import subprocess
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]


def usage(pid):
    """CPU time (ns) and voluntary context switches of all the threads of a process."""
    cpu = switches = 0
    for task in Path(f"/proc/{pid}/task").iterdir():
        try:
            cpu += int((task / "schedstat").read_text().split()[0])
            for line in (task / "status").read_text().splitlines():
                if line.startswith("voluntary_ctxt_switches:"):
                    switches += int(line.split()[1])
        except (OSError, ValueError):
            pass  # the thread ended meanwhile
    return cpu, switches


def wineserver(prefix):
    """The wineserver of the prefix: the one whose folder is named by the prefix's inode."""
    stat = os.stat(prefix)
    name = f"server-{stat.st_dev:x}-{stat.st_ino:x}"
    for proc in Path("/proc").iterdir():
        if not proc.name.isdigit():
            continue
        try:
            if (proc / "comm").read_text().startswith("wineserver") and \
                    os.readlink(proc / "cwd").endswith(name):
                return int(proc.name)
        except OSError:
            continue
    return None


def windows_process(pid, image):
    """The process of a Windows program started under Wine: Wine's loader becomes it, keeping
    its process id, and takes its image's name once it runs."""
    deadline = time.time() + 60
    while time.time() < deadline:
        try:
            if Path(f"/proc/{pid}/comm").read_text().strip().lower() == image[:15].lower():
                return pid
        except OSError:
            pass
        time.sleep(0.2)
    return pid


def main():
    prefix, java, jar, player_exe, seconds, *vm_options = sys.argv[1:]
    seconds = float(seconds)
    env = dict(os.environ, WINEPREFIX=prefix)
    wine = [str(ROOT / "cmake" / "wine-run")]
    player = subprocess.Popen(wine + [player_exe, "--until-stdin-closes", "--artist", "Bench",
                                      "--title", "Look"],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env, text=True)
    try:
        if player.stdout.readline().strip() != "ready":
            raise SystemExit("wine_looks: the stand-in player did not start")
        for interval in (200, 1000):
            tool = subprocess.Popen(wine + [java, *vm_options, "-jar", jar, "--watch",
                                            "--interval", str(interval)],
                                    stdout=subprocess.PIPE, env=env, text=True)
            try:
                if "Look" not in tool.stdout.readline():
                    raise SystemExit("wine_looks: --watch printed no track")
                pid = windows_process(tool.pid, "java.exe")
                server = wineserver(prefix)
                time.sleep(3)
                vm_before, switches_before = usage(pid)
                server_before = usage(server)[0] if server else 0
                start = time.monotonic()
                time.sleep(seconds)
                vm_after, switches_after = usage(pid)
                server_after = usage(server)[0] if server else 0
                took = time.monotonic() - start
                print(f"wine-watch {interval} {(vm_after - vm_before) / 1e9 / took * 100:.4f} "
                      f"{(server_after - server_before) / 1e9 / took * 100:.4f} "
                      f"{(switches_after - switches_before) / took:.2f} {took:.1f}", flush=True)
            finally:
                tool.terminate()
                try:
                    tool.wait(20)
                except subprocess.TimeoutExpired:
                    tool.kill()
                    tool.wait()
    finally:
        player.stdin.close()
        player.wait(30)


if __name__ == "__main__":
    main()
