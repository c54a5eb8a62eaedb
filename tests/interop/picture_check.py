"""A coarse pixel check of a received picture against the test pattern: the
median colour of each cell of a grid must be close to the reference's.
Medians ignore the pattern's small moving parts (testsrc2's line, dots and
counter; videotestsrc's noise square), so any frame of the pattern passes,
while a black, mirrored, colour-swapped or garbled picture does not."""

import io
from dataclasses import dataclass
from typing import List, Tuple

import numpy as np
from PIL import Image

GRID = (8, 4)          # columns, rows
COMPARE_SIZE = (320, 180)
TOLERANCE = 48         # largest per-channel difference of a cell's median (0..255)
MIN_GOOD = 0.85        # share of cells that must be within the tolerance


@dataclass
class CheckResult:
    ok: bool
    good_cells: int
    cells: int
    worst: int
    bad: List[Tuple[int, int, Tuple[int, ...], Tuple[int, ...]]]

    @property
    def fraction(self) -> float:
        return self.good_cells / self.cells if self.cells else 0.0

    def describe(self) -> str:
        text = f"{self.good_cells}/{self.cells} cells within {TOLERANCE} (worst {self.worst})"
        if self.bad:
            text += "; off: " + ", ".join(f"({c},{r}) got {got} want {want}" for c, r, got, want in self.bad[:6])
        return text


def _cells(img: Image.Image) -> np.ndarray:
    a = np.asarray(img.convert("RGB").resize(COMPARE_SIZE, Image.BILINEAR), dtype=np.int16)
    cols, rows = GRID
    h, w = a.shape[0] // rows, a.shape[1] // cols
    out = np.zeros((rows, cols, 3), dtype=np.int16)
    for r in range(rows):
        for c in range(cols):
            # a margin inside each cell keeps bar edges out of the median
            block = a[r * h + h // 8:(r + 1) * h - h // 8, c * w + w // 8:(c + 1) * w - w // 8]
            out[r, c] = np.median(block.reshape(-1, 3), axis=0)
    return out


def compare(picture: Image.Image, reference: Image.Image) -> CheckResult:
    got, want = _cells(picture), _cells(reference)
    diff = np.abs(got - want).max(axis=2)
    good = int((diff <= TOLERANCE).sum())
    bad = [(c, r, tuple(int(x) for x in got[r, c]), tuple(int(x) for x in want[r, c]))
           for r in range(diff.shape[0]) for c in range(diff.shape[1]) if diff[r, c] > TOLERANCE]
    return CheckResult(ok=good >= MIN_GOOD * diff.size, good_cells=good, cells=int(diff.size),
                       worst=int(diff.max()), bad=bad)


def compare_png(picture_png: bytes, reference_path: str) -> CheckResult:
    if not picture_png:
        return CheckResult(ok=False, good_cells=0, cells=GRID[0] * GRID[1], worst=255, bad=[])
    with Image.open(io.BytesIO(picture_png)) as pic, Image.open(reference_path) as ref:
        return compare(pic, ref)
