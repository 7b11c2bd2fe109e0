#!/usr/bin/env python3
"""The transcripts in the guide still read as the tool prints.

Runs every command of the guide's transcripts (text blocks of "$ " lines and
their output: docs/demo.md's demo, docs/tool.md's failure) against a fresh
stand-in on a port and channel of its own, or, for a command that names no
channel, against the default channel with nobody serving it, and compares
each output with the committed one. The
stand-in's aircraft moves with time, so numbers are compared roughly by
value; everything around them, the number
of lines and the exit codes must match exactly. `scripts/demo --docs`
rewrites the transcript.
"""

import argparse
import os
import re
import shlex
import shutil
import subprocess
import sys
import tempfile

NUMBER = re.compile(r"(?<![\w.])-?\d+(?:\.\d+)?(?:[eE][-+]?\d+)?(?![\w])")
FILE = re.compile(r"^[\w.-]+/\S*\.(csv|jsonl|png)$")
FILE_IN_TEXT = re.compile(r"(?<!\S)[\w.-]+/\S*\.(csv|jsonl|png)\b")
EXIT = re.compile(r"^\(exit code (\d+)\)$")
# The simulator's clock reads how long the commands before took, which a
# busy machine stretches by seconds: such a value must be a number, of any size.
CLOCK = re.compile(r"(sim/time/\S+=)" + NUMBER.pattern.replace("(?<![\w.])", ""))


def transcripts(path):
    """The (command words, output lines, exit codes shown) of each text block
    that shows commands."""
    with open(path, encoding="utf-8") as f:
        text = f.read()
    steps = []
    for block in re.findall(r"^```text\n(.*?)^```$", text, re.S | re.M):
        lines = block.splitlines()
        shows_codes = any(EXIT.match(l) for l in lines)
        mine = []
        for line in lines:
            if line.startswith("$ "):
                mine.append((shlex.split(line[2:]), [], shows_codes))
            elif mine and line and not line.startswith("== "):
                mine[-1][1].append(line)
        steps += mine
    return steps


def shape(line):
    """The line with its numbers taken out, and the numbers."""
    line = CLOCK.sub(r"\1<clock>", line)
    return NUMBER.sub("#", line), NUMBER.findall(line)


def close(doc, now):
    # Not the digits: a moving float may land on a whole number, and a
    # double on one of few digits. A loaded machine may record a few rows
    # fewer in the demo's five seconds.
    d, n = float(doc), float(now)
    return abs(d - n) <= max(1.0, 0.1 * abs(d))


def compare(command, want, got):
    faults = []
    if len(want) != len(got):
        return ["%s: %d lines in the docs, %d now:\n  %s" % (command, len(want), len(got), "\n  ".join(got))]
    for w, g in zip(want, got):
        (wt, wn), (gt, gn) = shape(w), shape(g)
        if wt != gt or len(wn) != len(gn) or not all(close(a, b) for a, b in zip(wn, gn)):
            faults.append("%s:\n  docs: %s\n  now:  %s" % (command, w, g))
    return faults


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--docs", required=True, action="append")
    parser.add_argument("--tarvo", required=True)
    parser.add_argument("--sim", required=True)
    parser.add_argument("--example", required=True, help="object_example")
    args = parser.parse_args()

    steps = [step for page in args.docs for step in transcripts(page)]
    if len(steps) < 10:
        sys.exit("only %d commands in the transcripts of %s" % (len(steps), ", ".join(args.docs)))
    channel = "tarvo-demo-check-%d" % os.getpid()
    work = tempfile.mkdtemp(prefix="tarvo-demo-check-")
    sim = subprocess.Popen([args.sim, "--port", "0", "--channel", channel, "--situations", work],
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT, stdin=subprocess.PIPE,
                           universal_newlines=True)
    faults = []
    try:
        first = sim.stdout.readline()
        if "serving" not in first:
            sys.exit("the stand-in did not start: " + first)
        programs = {"tarvo": args.tarvo, "object_example": args.example}
        doc_channel = None
        for words, _, _ in steps:
            if "--channel" in words:
                doc_channel = words[words.index("--channel") + 1]
                break
        for words, want, shows_codes in steps:
            shown = " ".join(words)
            run = [programs.get(words[0], words[0])]
            for w in words[1:]:
                w = w.replace(doc_channel, channel) if doc_channel else w
                # The files the demo writes land in a folder of our own.
                run.append(os.path.join(work, os.path.basename(w)) if FILE.match(w) else w)
            expected_code = 0
            if want and EXIT.match(want[-1]):
                expected_code = int(EXIT.match(want[-1]).group(1))
                want = want[:-1]
            done = subprocess.run(run, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                  universal_newlines=True, timeout=60, check=False)
            got = [line for line in done.stdout.splitlines()]
            got = [l.replace(work + "/", "").replace(channel, doc_channel or channel) for l in got]
            want = [FILE_IN_TEXT.sub(lambda m: os.path.basename(m.group(0)), l) for l in want]
            if shows_codes and done.returncode != expected_code:
                faults.append("%s: exit code %d, the docs show %d" % (shown, done.returncode, expected_code))
            faults += compare(shown, want, got)
    finally:
        sim.stdin.close()
        sim.terminate()
        sim.wait(timeout=10)
        shutil.rmtree(work, ignore_errors=True)
    if faults:
        sys.stderr.write("The guide no longer shows what the tool prints (scripts/demo --docs rewrites"
                         " docs/demo.md):\n%s\n" % "\n".join(faults))
        return 1
    print("%d commands as the guide shows them" % len(steps))
    return 0


if __name__ == "__main__":
    sys.exit(main())
