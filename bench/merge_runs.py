#!/usr/bin/env python3
"""Merges the results of several tarvo-bench processes into one file.

On a virtual machine one process's ratios are tight from repetition to
repetition and yet move from process to process (where its memory lies,
which mode the host's scheduling is in), so one process is one draw. The
merged figure of each variant is the median of the processes' ratios, its
spread the least and greatest of them; each process's ratio is kept.

  bench/merge_runs.py OUT.json RUN.json [RUN.json ...]
"""

import json
import statistics
import sys


def merged_variant(variants):
    first = variants[0]
    out = {
        "label": first["label"],
        "median_us": statistics.median(v["median_us"] for v in variants),
        "p99_us": statistics.median(v["p99_us"] for v in variants),
        "operations": sum(v["operations"] for v in variants),
        "requests_per_operation": first["requests_per_operation"],
    }
    # Counts do not depend on the machine's mood: the worst process speaks.
    for key in ("allocations_per_request", "sends_per_request", "recvs_per_request"):
        counted = [v[key] for v in variants if v.get(key) is not None]
        out[key] = max(counted) if counted else None
    if "ratio" in first:
        ratios = [v["ratio"] for v in variants]
        out.update(ratio=statistics.median(ratios), ratio_min=min(ratios), ratio_max=max(ratios),
                   run_ratios=ratios, ratio_against=first["ratio_against"])
    return out


def merge(runs):
    first = runs[0]
    key = lambda c: (c["case"], c["transport"])
    cases = []
    for case in first["cases"]:
        same = [c for run in runs for c in run["cases"] if key(c) == key(case)]
        if len(same) != len(runs):
            raise SystemExit(f"merge_runs: {case['case']} ({case['transport']}) is not in every run")
        merged = {k: v for k, v in case.items() if k != "variants"}
        labels = [v["label"] for v in case["variants"]]
        merged["variants"] = [merged_variant([v for c in same for v in c["variants"] if v["label"] == label])
                              for label in labels]
        cases.append(merged)
    doc = {k: v for k, v in first.items() if k not in ("cases", "seed", "provenance")}
    doc.update(cases=cases, runs=len(runs), seeds=[run.get("seed") for run in runs])
    return doc


def main(argv):
    if len(argv) < 2:
        print(__doc__.strip().splitlines()[-1].strip(), file=sys.stderr)
        return 2
    runs = []
    for path in argv[1:]:
        with open(path, encoding="utf-8") as f:
            runs.append(json.load(f))
    with open(argv[0], "w", encoding="utf-8") as f:
        json.dump(merge(runs), f, indent=2, sort_keys=True, ensure_ascii=False)
        f.write("\n")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
