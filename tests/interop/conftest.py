"""The interop matrix's selection (FEEDGATE_INTEROP) and report (FEEDGATE_INTEROP_REPORT)."""

import json
import os
import sys

HERE = os.path.dirname(os.path.realpath(__file__))
sys.path.insert(0, HERE)

from matrix import markdown_table  # noqa: E402

RESULTS = []


def pytest_sessionfinish(session, exitstatus):
    out = os.environ.get("FEEDGATE_INTEROP_REPORT")
    if not out or not RESULTS:
        return
    os.makedirs(out, exist_ok=True)
    with open(os.path.join(out, "results.json"), "w", encoding="utf-8") as f:
        json.dump([r.to_json() for r in RESULTS], f, indent=1)
    with open(os.path.join(out, "matrix.md"), "w", encoding="utf-8") as f:
        f.write(markdown_table(RESULTS))
