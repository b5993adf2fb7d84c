#!/usr/bin/env python3
"""What touching a header recompiles: units and CPU seconds.

usage: tools/build_cost/build_cost.py <build folder> <header>... [--measure [--sample N]] [--jobs N] [--times FILE]

For each header, the compiled units (objects, so unity batches count once) whose recorded dependencies
(`ninja -t deps`; for a unit the build has not compiled yet, the preprocessor's) name it, and their CPU time. Without --measure the times are the
wall times of the build's .ninja_log (a ccache hit or a wait for a compile slot makes them meaningless);
with --measure each affected unit is compiled again from compile_commands.json, without the compiler
cache, into a scratch file, and its compiler's user+system CPU time is summed (--jobs at once, default 4;
run it under taskset); --sample N measures N of each header's units, picked at random with a fixed seed,
and scales their sum to all its units (an estimate, printed as such). --times FILE keeps measured times ("<seconds> <object>" lines): read when it
exists, units not in it are measured and added.
"""
import argparse
import json
import os
import random
import re
import shlex
import subprocess
import sys
import tempfile
import threading
from concurrent.futures import ThreadPoolExecutor

SLOT = '/work/tools/slot'  # the machine's compile-slot limiter, used when present


def ninja_log_times(build):
    times = {}
    with open(os.path.join(build, '.ninja_log')) as log:
        for line in log:
            if line.startswith('#'):
                continue
            start, end, _, output, _ = line.rstrip('\n').split('\t')
            times[output] = (int(end) - int(start)) / 1000.0
    return times


def dependencies(build):
    text = subprocess.run(['ninja', '-C', build, '-t', 'deps'], capture_output=True, text=True,
                          check=True).stdout
    deps, current = {}, None
    for line in text.splitlines():
        if line and not line[0].isspace():
            current = line.split(':', 1)[0]
            deps[current] = set()
        elif line.strip() and current is not None:
            deps[current].add(os.path.realpath(os.path.join(build, line.strip())))
    return deps


def preprocessor_dependencies(build, deps):
    """For units the build has not compiled yet (no recorded dependencies), asks the preprocessor."""
    commands = compile_commands(build)
    missing = [o for o in commands if o.endswith('.o') and o not in deps]

    def one(output):
        directory, args = commands[output]
        args = list(args)
        at = args.index('-o')
        del args[at:at + 2]
        for flag in ('-MF', '-MT', '-MQ'):
            while flag in args:
                at = args.index(flag)
                del args[at:at + 2]
        args = [a for a in args if a not in ('-MD', '-MMD', '-c')] + ['-M', '-MF', '/dev/stdout', '-E', '-o',
                                                                      '/dev/null']
        text = subprocess.run(args, cwd=directory, capture_output=True, text=True).stdout
        paths = text.replace('\\\n', ' ').split(':', 1)[-1].split()
        return output, {os.path.realpath(os.path.join(directory, p)) for p in paths}

    with ThreadPoolExecutor(4) as pool:
        for output, found in pool.map(one, missing):
            deps[output] = found
    return len(missing)


def compile_commands(build):
    with open(os.path.join(build, 'compile_commands.json')) as f:
        entries = json.load(f)
    commands = {}
    for entry in entries:
        args = entry.get('arguments') or shlex.split(entry['command'])
        if '-o' not in args:
            continue
        output = args[args.index('-o') + 1]
        commands[os.path.normpath(output)] = (entry['directory'], args)
    return commands


def cpu_seconds(directory, args, scratch):
    """Compiles once without the cache; the compiler's (and its children's) user+system CPU seconds."""
    args = list(args)
    args[args.index('-o') + 1] = os.path.join(scratch, 'unit.o')
    for flag in ('-MF', '-MT', '-MQ'):
        while flag in args:
            at = args.index(flag)
            del args[at:at + 2]
    args = [a for a in args if a not in ('-MD', '-MMD')]
    if os.access(SLOT, os.X_OK):
        args = [SLOT] + args
    env = dict(os.environ, CCACHE_DISABLE='1')
    process = subprocess.Popen(args, cwd=directory, env=env, stdout=subprocess.DEVNULL,
                               stderr=subprocess.PIPE)
    _, status, usage = os.wait4(process.pid, 0)
    process.returncode = os.waitstatus_to_exitcode(status)
    error = process.stderr.read().decode(errors='replace')
    process.stderr.close()
    if process.returncode != 0:
        raise RuntimeError(f'compile failed ({process.returncode}): {error[:2000]}')
    return usage.ru_utime + usage.ru_stime


def read_times(path):
    times = {}
    if path and os.path.exists(path):
        with open(path) as lines:
            for line in lines:
                parts = line.split()
                if len(parts) == 2:
                    times[parts[1]] = float(parts[0])
    return times


def measure(build, objects, times, jobs, path):
    commands = compile_commands(build)
    todo = sorted(o for o in objects if o not in times)
    missing = [o for o in todo if os.path.normpath(o) not in commands]
    if missing:
        sys.exit(f'no compile command for {missing[0]} (and {len(missing) - 1} more)')
    lock = threading.Lock()

    def one(output):
        with tempfile.TemporaryDirectory(prefix='build_cost.') as scratch:
            seconds = cpu_seconds(*commands[os.path.normpath(output)], scratch)
        with lock:
            times[output] = seconds
            print(f'  {seconds:7.1f} s  {output}', file=sys.stderr)
            if path:
                with open(path, 'a') as f:
                    f.write(f'{seconds:.2f} {output}\n')

    print(f'measuring {len(todo)} units ({jobs} at once)', file=sys.stderr)
    with ThreadPoolExecutor(jobs) as pool:
        list(pool.map(one, todo))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split('\n')[0])
    parser.add_argument('build')
    parser.add_argument('headers', nargs='+')
    parser.add_argument('--measure', action='store_true')
    parser.add_argument('--jobs', type=int, default=4)
    parser.add_argument('--times')
    parser.add_argument('--sample', type=int)
    args = parser.parse_intermixed_args()

    deps = dependencies(args.build)
    asked = preprocessor_dependencies(args.build, deps)
    if asked:
        print(f'{asked} units not compiled yet: dependencies from the preprocessor', file=sys.stderr)
    objects = {o for o in deps if o.endswith('.o')}
    hits = {}
    for header in args.headers:
        path = os.path.realpath(header)
        hits[header] = sorted(o for o in objects if path in deps[o])
    sampled = {h: hit for h, hit in hits.items()}
    if args.measure and args.sample:
        sampled = {h: sorted(random.Random(h).sample(hit, min(args.sample, len(hit)))) for h, hit in hits.items()}
    if args.measure:
        times = read_times(args.times)
        measure(args.build, set().union(*sampled.values()), times, args.jobs, args.times)
        kind = 'CPU'
    else:
        times = ninja_log_times(args.build)
        kind = 'wall (ninja log)'
    total_units = len(objects)
    print(f'{total_units} compiled units in {args.build}; rebuild cost of touching a header '
          f'(units, {kind} seconds):')
    for header, hit in hits.items():
        measured = sampled[header]
        seconds = sum(times.get(o, 0.0) for o in measured)
        if len(measured) < len(hit):
            estimate = seconds * len(hit) / max(len(measured), 1)
            print(f'  {header}: {len(hit)} units, about {estimate:.0f} s '
                  f'(from {len(measured)} units measured: {seconds:.0f} s)')
        else:
            print(f'  {header}: {len(hit)} units, {seconds:.0f} s')


if __name__ == '__main__':
    main()
