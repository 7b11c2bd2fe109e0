#!/usr/bin/env python3
"""bench/merge_runs.py: what a merged variant says, and a run that lacks a
case."""

import importlib.util
import os
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
spec = importlib.util.spec_from_file_location("merge_runs", os.path.join(HERE, "merge_runs.py"))
merge_runs = importlib.util.module_from_spec(spec)
spec.loader.exec_module(merge_runs)


def run(seed, ratio, median, sends=1.0, cases=("getInt",)):
    raw = {"label": "raw", "median_us": 20.0, "p99_us": 40.0, "operations": 10, "requests_per_operation": 1,
           "allocations_per_request": 0.0, "sends_per_request": 1.0, "recvs_per_request": 1.0}
    library = dict(raw, label="library", median_us=median, sends_per_request=sends, ratio=ratio,
                   ratio_min=ratio - 0.01, ratio_max=ratio + 0.01, ratio_against="raw")
    return {"seed": seed, "repetitions": 3, "base_iterations": 8000, "client_cpu": 2, "server_cpu": 4,
            "unit": "microseconds per operation",
            "cases": [{"case": c, "transport": "tcp", "variants": [raw, library]} for c in cases]}


class MergeTest(unittest.TestCase):
    def test_median_of_the_processes_with_their_spread(self):
        doc = merge_runs.merge([run(1, 1.20, 24.0), run(2, 0.95, 19.0, sends=2.0), run(3, 1.01, 20.2)])
        library = doc["cases"][0]["variants"][1]
        self.assertEqual(library["ratio"], 1.01)
        self.assertEqual((library["ratio_min"], library["ratio_max"]), (0.95, 1.20))
        self.assertEqual(library["run_ratios"], [1.20, 0.95, 1.01])
        self.assertEqual(library["median_us"], 20.2)
        self.assertEqual(library["operations"], 30)
        # A count is the worst process's, not a median that hides it.
        self.assertEqual(library["sends_per_request"], 2.0)
        self.assertNotIn("ratio", doc["cases"][0]["variants"][0])
        self.assertEqual((doc["runs"], doc["seeds"]), (3, [1, 2, 3]))
        self.assertNotIn("seed", doc)

    def test_a_case_missing_from_one_process_fails_the_merge(self):
        with self.assertRaises(SystemExit) as failure:
            merge_runs.merge([run(1, 1.0, 20.0, cases=("getInt", "setFloat")), run(2, 1.0, 20.0)])
        self.assertIn("setFloat (tcp) is not in every run", str(failure.exception))


if __name__ == "__main__":
    unittest.main()
