#!/usr/bin/env python3
"""Times `java -jar melvarin.jar` with no player running, two ways, in alternating runs: the jar
loading its bundled library from this user's cache (filled by one start beforehand), and the
same start with -Dmelvarin.library.path naming the library. Prints one line per way:
"startup WAY MEDIAN_NS MINIMUM_NS RUNS", for bench/report.py.
  startup.py JAVA JAR LIBRARY CACHE_FOLDER RUNS"""
import statistics
import subprocess
import sys
import time

java, jar, library, cache, runs = sys.argv[1:6]
runs = int(runs)
ways = {
    "cached": [java, f"-Dmelvarin.cachedir={cache}", "-jar", jar],
    "named": [java, f"-Dmelvarin.library.path={library}", "-jar", jar],
}


def start(command):
    began = time.perf_counter_ns()
    result = subprocess.run(command, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    took = time.perf_counter_ns() - began
    # No player: the tool says so and exits 1; anything else is a broken start.
    if result.returncode != 1 or result.stderr.strip() != "player not running":
        raise SystemExit(f"startup: {' '.join(command)}: exit {result.returncode}: {result.stderr}")
    return took


start(ways["cached"])  # fills the cache, as the first start of a user does
for command in ways.values():  # and warms the file system's caches for both
    start(command)
times = {way: [] for way in ways}
for _ in range(runs):
    for way, command in ways.items():
        times[way].append(start(command))
for way, values in times.items():
    print(f"startup {way} {statistics.median(values):.0f} {min(values)} {len(values)}")
