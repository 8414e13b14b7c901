#!/usr/bin/env python3
"""Prints the one table of a benchmark run from the files that scripts/bench leaves in RESULTS:
each measure, its floor or peer, and the ratio, then the counts that do not depend on the
clock. The table is Markdown, so that a run can be recorded in docs/benchmarks.md as it is."""
import json
import pathlib
import sys

results = pathlib.Path(sys.argv[1])
UNITS = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}


def native(file_name):
    path = results / file_name
    if not path.exists():
        return None
    times = {}
    for run in json.loads(path.read_text())["benchmarks"]:
        if run.get("error_occurred"):
            raise SystemExit(f"{file_name}: {run['name']}: {run.get('error_message')}")
        value = run["real_time"] * UNITS[run.get("time_unit", "ns")]
        if run.get("run_type") == "aggregate":
            if run.get("aggregate_name") == "median":
                times[run["run_name"]] = value
        else:
            times.setdefault(run.get("run_name", run["name"]), value)
    return times


def java(file_name="java.txt"):
    times, vm, gcs = {}, "", {}
    for line in (results / file_name).read_text().splitlines():
        fields = line.split()
        if fields and fields[0] == "result":
            _, block, measure, median, _minimum, collections, cpu = fields
            times[f"{measure}/{block}"] = float(median)
            times[f"{measure}/{block}/cpu"] = float(cpu)
            gcs[f"{measure}/{block}"] = int(collections)
        elif fields and fields[0] == "vm":
            vm = " ".join(fields[1:]).replace("_", " ")
    return times, vm, gcs


def duration(ns):
    if ns >= 1e6:
        return f"{ns / 1e6:.2f} ms"
    if ns >= 1e3:
        return f"{ns / 1e3:.2f} µs"
    return f"{ns:.1f} ns"


rows = []
kernel = {}


def row(where, measure, value, against, floor, target=None):
    # A process's CPU time is counted in clock ticks, so a short run can measure none at all.
    if floor <= 0:
        rows.append((where, measure, duration(value), against, duration(floor), "—",
                     "not measured" if target is not None else ""))
        return
    ratio = value / floor
    verdict = ""
    if target is not None:
        verdict = f"≤ {target}x: {'met' if ratio <= target else 'missed'}"
    rows.append((where, measure, duration(value), against, duration(floor), f"{ratio:.2f}x", verdict))


def native_rows(where, times):
    if times is None:
        return
    row(where, "readTrackStrings, typical block", times["read/typical"],
        "memcpy of the same bytes", times["read-floor/typical"])
    row(where, "readTrackStrings, worst-case block", times["read/worst"],
        "memcpy of the same bytes", times["read-floor/worst"], 1.5)
    posix = "open-release-read-floor" in times
    row(where, "openRemoteInfo + release", times["open-release"],
        "bare kernel calls" + (": open, map shared, unmap, close" if posix
                               else ": open, map, page check, unmap, close"),
        times["open-release-floor"], None if posix else 1.05)
    if posix:
        row(where, "openRemoteInfo + release", times["open-release"],
            "the library's own calls, bare: open, fstat check, pread, close",
            times["open-release-read-floor"], 1.05)
    if "open-release-unchecked-floor" in times:
        row(where, "bare kernel calls, check included", times[
            "open-release-read-floor" if posix else "open-release-floor"],
            "the same without the check (" + ("fstat" if posix else "VirtualQuery") + ")",
            times["open-release-unchecked-floor"])
    kernel[where] = times


native_rows("host", native("host-native.json"))
native_rows("Windows (Wine)", native("windows-native.json"))
jtimes, vm, gcs = java()
for block in ("typical", "worst"):
    export = jtimes[f"export/{block}"]
    row("host JVM", f"currentTrack(), {block} block", export,
        "kernel + JNI calls alone (shared mapping)", jtimes[f"export-floor/{block}"], 1.2)
    row("host JVM", f"currentTrack(), {block} block", export,
        "kernel + JNI calls alone (open, fstat, pread, close, as the library)",
        jtimes[f"export-read-floor/{block}"])
    row("host JVM", f"currentTrack(), {block} block", export,
        "peer: plain Java (FileChannel.map)", jtimes[f"peer-plain-java/{block}"], 1.0)
    row("host JVM", f"currentTrack(), {block} block", export,
        "peer: JNA", jtimes[f"peer-jna/{block}"], 1.0)
    for peer, label in (("peer-plain-java", "plain Java"), ("peer-jna", "JNA")):
        row("host JVM", f"(process CPU) currentTrack(), {block} block",
            jtimes[f"export/{block}/cpu"], f"(process CPU) peer: {label}",
            jtimes[f"{peer}/{block}/cpu"])

# On JDK 22 or later: the export beside plain Java through java.lang.foreign, in that VM.
ffm_vm = None
if (results / "java-ffm.txt").exists():
    ftimes, ffm_vm, fgcs = java("java-ffm.txt")
    where = f"JVM {ffm_vm.split()[-1]}"
    for block in ("typical", "worst"):
        export = ftimes[f"export/{block}"]
        row(where, f"currentTrack(), {block} block", export,
            "kernel + JNI calls alone (open, fstat, pread, close, as the library)",
            ftimes[f"export-read-floor/{block}"])
        row(where, f"currentTrack(), {block} block", export,
            "peer: plain Java through java.lang.foreign (shm_open, pread, close)",
            ftimes[f"peer-ffm/{block}"], 1.05)
        row(where, f"(process CPU) currentTrack(), {block} block", ftimes[f"export/{block}/cpu"],
            "(process CPU) peer: java.lang.foreign", ftimes[f"peer-ffm/{block}/cpu"])
        # Where the time goes: the same kernel calls through one native method and no JNI call.
        if f"export-kernel-calls/{block}" in ftimes:
            kernel_only = ftimes[f"export-kernel-calls/{block}"]
            row(where, f"currentTrack(), {block} block", export,
                "the peer's kernel calls alone (no fstat), one native method, no JNI call",
                kernel_only)
            row(where, f"peer: java.lang.foreign, {block} block", ftimes[f"peer-ffm/{block}"],
                "the same kernel calls alone, one native method, no JNI call", kernel_only)
    gcs.update({f"{k} ({where})": v for k, v in fgcs.items()})

startup_file = results / "startup.txt"
if startup_file.exists():
    starts = {f[1]: float(f[2]) for f in map(str.split, startup_file.read_text().splitlines())}
    row("host JVM", "java -jar melvarin.jar start, no player, library from this user's cache",
        starts["cached"], "the same start, library named by melvarin.library.path",
        starts["named"], 1.15)

print((results / "environment.txt").read_text().rstrip())
print(f"java vm: {vm}")
if ffm_vm:
    print(f"java vm (java.lang.foreign peer): {ffm_vm}")
print()
header = ("where", "measure", "time", "floor or peer", "its time", "ratio", "target")
print("| " + " | ".join(header) + " |")
print("|" + "|".join("---" for _ in header) + "|")
for r in rows:
    print("| " + " | ".join(r) + " |")
print()
print("Medians of repeated runs. A ratio is the measure's time over its floor's or peer's.")
collected = {k: v for k, v in gcs.items() if v}
if collected:
    print("Garbage collections during the timed Java rounds: " +
          ", ".join(f"{k} {v}" for k, v in sorted(collected.items())))
print()
pieces = (("kernel/check", "the check (VirtualQuery / fstat)"), ("kernel/open-close", "open + close"), ("kernel/map-unmap", "map + unmap"),
          ("kernel/read-into-buffer", "pread 2048 bytes into a buffer, no mapping"),
          ("kernel/map-read-unmap", "map + read one byte + unmap"),
          ("kernel/map-read-unmap-16-threads", "map + read + unmap, 16 other threads running"))
if kernel:
    print("| what the kernel calls cost | " + " | ".join(kernel) + " |")
    print("|---|" + "---|" * len(kernel))
    print("| all of them (the floor) | " +
          " | ".join(duration(t["open-release-floor"]) for t in kernel.values()) + " |")
    for name, label in pieces:
        print(f"| {label} | " +
              " | ".join(duration(t[name]) if name in t else "—" for t in kernel.values()) + " |")
    print()
print("| count (no clock) | value | target |")
print("|---|---|---|")
for where, file_name in (("host", "host-allocations.txt"), ("Windows (Wine)", "windows-allocations.txt")):
    path = results / file_name
    if path.exists():
        counts = dict(line.split() for line in path.read_text().splitlines() if line.strip())
        total, calls = (int(x) for x in counts["allocations-per-call"].split("/"))
        verdict = "met" if total == 0 else "missed"
        print(f"| heap allocations per call, {where} | {total} in {calls} calls | 0: {verdict} |")
        if "anonymous-mappings-per-call" in counts:
            mapped, calls = (int(x) for x in counts["anonymous-mappings-per-call"].split("/"))
            verdict = "met" if mapped == 0 else "missed"
            print(f"| anonymous memory mappings per call, {where} | {mapped} in {calls} calls "
                  f"| 0: {verdict} |")
overlay_file = results / "overlay.txt"
if overlay_file.exists():
    overlay = {line.split()[0]: line.split()[1:] for line in overlay_file.read_text().splitlines()}
    percent, clients, seconds = overlay["overlay-idle-cpu"]
    verdict = "met" if float(percent) <= 1.0 else "missed"
    print(f"| --serve idle, {clients} event-stream clients: process CPU over {float(seconds):.0f} s "
          f"| {float(percent):.2f} % of one core | ≤ 1 %: {verdict} |")
    median, largest, count, clients, interval = overlay["overlay-change"]
    limit = int(interval) + 50
    verdict = "met" if float(median) <= limit else "missed"
    # Each change comes just after the server's look at the player, so it waits nearly a whole
    # interval: the worst phase.
    print(f"| --serve: a change reaches all {clients} clients, made just after a look (interval "
          f"{interval} ms; median of {count}, largest {float(largest):.0f} ms) | {float(median):.0f} ms "
          f"| ≤ {limit} ms: {verdict} |")
size_file = results / "dll-size.txt"
if size_file.exists():
    built, stripped = (int(x) for x in size_file.read_text().split())
    verdict = "met" if stripped < 32 * 1024 else "missed"
    print(f"| LibMelvarin.dll, release build (stripped) | {built} bytes "
          f"({built / 1024:.1f} KiB; {stripped} after strip) | < 32 KiB: {verdict} |")
