"""Percentiles and small summaries for the benchmark tables."""

import math
from typing import Dict, Iterable, List, Optional


def percentile(values: List[float], p: float) -> Optional[float]:
    """Linear interpolation between closest ranks (numpy's default)."""
    if not values:
        return None
    v = sorted(values)
    k = (len(v) - 1) * p / 100.0
    lo, hi = math.floor(k), math.ceil(k)
    return v[lo] + (v[hi] - v[lo]) * (k - lo)


def summary(values: Iterable[float]) -> Dict[str, Optional[float]]:
    v = list(values)
    return {
        "n": len(v),
        "p50": _r(percentile(v, 50)),
        "p95": _r(percentile(v, 95)),
        "p99": _r(percentile(v, 99)),
        "max": _r(max(v) if v else None),
    }


def _r(x: Optional[float]) -> Optional[float]:
    return None if x is None else round(x, 2)
