#!/usr/bin/env python3
"""A mutation pass: small faults put into the code one at a time, the plain tree's tests run
against each, and which of them noticed. A measurement, not a test: the test command never
runs it.

    tests/mutation/run.py BUILD_DIR MUTANTS.txt [MUTANTS.txt ...] [--jobs N] [--first REGEX]
                          [--only ID ...]

BUILD_DIR is a configured plain build of this tree (it is built before and after each
fault). A mutants file holds blocks separated by blank lines:

    id: records-01
    file: records/record_format.cpp
    from: <one line of the file, exactly, leading blanks included>
    to: <what it becomes>
    tests: <a ctest -R regular expression; optional, default every test>
    why: <the fault, in a few words>

--first runs the tests matching REGEX before the others (those of the room, say): a fault
they catch is counted killed at once, and only one they all pass goes to the whole suite.

`from` must match exactly one line of the file. Each fault is undone with `git checkout`
of its file, so run it in a clean checkout. Prints a line per fault (killed or SURVIVED,
with the first failing test and the time it took) and the score per file of mutants."""
import os
import re
import subprocess
import sys
import time

here = os.path.dirname(os.path.abspath(__file__))
root = os.path.dirname(os.path.dirname(here))


def parse(path):
    mutants, block = [], {}
    for line in open(path, encoding="utf-8").read().split("\n") + [""]:
        if not line.strip():
            if block:
                mutants.append(block)
                block = {}
            continue
        if line.startswith("#"):
            continue
        key, _, value = line.partition(": ")
        if key not in ("id", "file", "from", "to", "tests", "why"):
            sys.exit(f"{path}: unknown key in {line!r}")
        block[key] = value
    for m in mutants:
        for key in ("id", "file", "from", "to", "why"):
            if key not in m:
                sys.exit(f"{path}: a mutant without {key}: {m}")
    return mutants


def build(build_dir, jobs):
    r = subprocess.run(["cmake", "--build", build_dir, "-j", str(jobs)], capture_output=True,
                       text=True)
    return r.returncode == 0, r.stdout[-2000:] + r.stderr[-2000:]


def tests(build_dir, regex, jobs, stop=False):
    cmd = ["ctest", "-j", str(jobs), "--timeout", "120"]
    if regex:
        cmd += ["-R", regex]
    if stop:
        cmd += ["--stop-on-failure"]
    start = time.monotonic()
    r = subprocess.run(cmd, cwd=build_dir, capture_output=True, text=True)
    failed = re.findall(r"^\s*\d+ - (\S+) \(", r.stdout, re.M)
    return r.returncode == 0, failed, time.monotonic() - start


def main():
    args = sys.argv[1:]
    jobs, only, first = os.cpu_count() or 2, set(), ""
    if "--first" in args:
        i = args.index("--first")
        first = args[i + 1]
        del args[i:i + 2]
    if "--jobs" in args:
        i = args.index("--jobs")
        jobs = int(args[i + 1])
        del args[i:i + 2]
    if "--only" in args:
        i = args.index("--only")
        only = set(args[i + 1:])
        del args[i:]
    if len(args) < 2:
        sys.exit(__doc__)
    build_dir, files = args[0], args[1:]
    ok, log = build(build_dir, jobs)
    if not ok:
        sys.exit("the tree does not build as it is:\n" + log)
    scores = []
    for path in files:
        killed = total = 0
        for m in parse(path):
            if only and m["id"] not in only:
                continue
            target = os.path.join(root, m["file"])
            text = open(target, encoding="utf-8").read().split("\n")
            hits = [i for i, line in enumerate(text) if line == m["from"]]
            if len(hits) != 1:
                print(f"{m['id']}: 'from' matches {len(hits)} lines of {m['file']}; skipped")
                continue
            total += 1
            text[hits[0]] = m["to"]
            open(target, "w", encoding="utf-8").write("\n".join(text))
            try:
                built, log = build(build_dir, jobs)
                if not built:
                    print(f"{m['id']}: does not build; counted as killed ({m['why']})")
                    killed += 1
                    continue
                passed, failed, seconds = True, [], 0.0
                if first and not m.get("tests"):
                    passed, failed, seconds = tests(build_dir, first, jobs, stop=True)
                if passed:
                    passed, failed, more = tests(build_dir, m.get("tests", ""), jobs)
                    seconds += more
                if passed:
                    print(f"{m['id']}: SURVIVED in {seconds:.0f} s ({m['why']})")
                else:
                    killed += 1
                    first = failed[0] if failed else "?"
                    print(f"{m['id']}: killed by {first} and {len(failed) - 1} more, "
                          f"{seconds:.0f} s ({m['why']})")
            finally:
                subprocess.run(["git", "checkout", "--", m["file"]], cwd=root, check=True)
            sys.stdout.flush()
        scores.append((path, killed, total))
    build(build_dir, jobs)
    for path, killed, total in scores:
        share = 100.0 * killed / total if total else 0.0
        print(f"== {os.path.basename(path)}: {killed} of {total} killed ({share:.0f}%)")


if __name__ == "__main__":
    main()
