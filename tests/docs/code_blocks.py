#!/usr/bin/env python3
"""Every code block of the README and the guide builds, or at least parses.

C++ and C blocks with a main() are compiled and linked against the
libraries; the others are fragments, compiled inside a function with every
public header included. Python blocks must compile, shell blocks must parse.
"""
import argparse
import pathlib
import re
import subprocess
import sys
import tempfile

FENCE = re.compile(r"^```(\w*)\n(.*?)^```", re.S | re.M)

CXX_PRELUDE = """#include <tarvo/MultiGetter.h>
#include <tarvo/MultiSetter.h>
#include <tarvo/Reconnector.h>
#include <tarvo/XPlane.h>
#include <chrono>
#include <cstddef>
#include <iostream>
template <class... T> void use(const T&...) {}
"""
C_PRELUDE = """#include <tarvo/tarvo.h>
#include <stddef.h>
#include <stdio.h>
"""


def blocks(root):
    files = [root / "README.md"] + sorted((root / "docs").glob("*.md"))
    for f in files:
        text = f.read_text(encoding="utf-8")
        for m in FENCE.finditer(text):
            line = text.count("\n", 0, m.start()) + 1
            yield f.relative_to(root), line, m.group(1), m.group(2)


def compile_block(args, lang, code, work):
    whole = re.search(r"\bint\s+main\s*\(", code) is not None
    if lang == "cpp":
        src, compiler, std = work / "block.cpp", args.cxx, "-std=c++17"
        body = code if whole else CXX_PRELUDE + "void snippet() {\n" + code + "\n}\n"
    else:
        src, compiler, std = work / "block.c", args.cc, "-std=c99"
        body = code if whole else C_PRELUDE + "void snippet(void) {\n" + code + "\n}\n"
    src.write_text(body, encoding="utf-8")
    cmd = [compiler, std, "-Wall", "-Werror", "-Wno-unused-variable", "-Wno-unused-but-set-variable"]
    cmd += ["-I" + d for d in args.include.split(":") if d]
    if whole:
        cmd += [str(src), "-o", str(work / "block")] + args.libs.split(":")
    else:
        cmd += ["-fsyntax-only", str(src)]
    return subprocess.run(cmd, capture_output=True, text=True)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--root", required=True)
    p.add_argument("--cxx", required=True)
    p.add_argument("--cc", required=True)
    p.add_argument("--include", required=True, help="include folders, colon-separated")
    p.add_argument("--libs", required=True, help="libraries to link, colon-separated")
    args = p.parse_args()
    root = pathlib.Path(args.root)
    failures, checked = [], 0
    with tempfile.TemporaryDirectory() as tmp:
        work = pathlib.Path(tmp)
        for path, line, lang, code in blocks(root):
            where = f"{path}:{line}"
            if lang in ("cpp", "c"):
                r = compile_block(args, lang, code, work)
                ok, why = r.returncode == 0, r.stderr
            elif lang == "python":
                try:
                    compile(code, where, "exec")
                    ok, why = True, ""
                except SyntaxError as e:
                    ok, why = False, str(e)
            elif lang == "sh":
                r = subprocess.run(["bash", "-n"], input=code, capture_output=True, text=True)
                ok, why = r.returncode == 0, r.stderr
            else:
                continue
            checked += 1
            if not ok:
                failures.append(f"{where} ({lang}):\n{why}")
    for f in failures:
        print(f, file=sys.stderr)
    print(f"{checked - len(failures)} passed, {len(failures)} failed")
    return 1 if failures or checked == 0 else 0


if __name__ == "__main__":
    sys.exit(main())
