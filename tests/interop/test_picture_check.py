"""The coarse pixel check must tell the pattern from what a broken video path shows."""

import io
import subprocess

import pytest
from PIL import Image, ImageOps

from matrix import reference_png
from picture_check import compare, compare_png

SIZE = (640, 360)


def _frame(n, tmp_path, size=SIZE):
    path = tmp_path / f"frame{n}.png"
    subprocess.run(["ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi",
                    "-i", f"testsrc2=size={size[0]}x{size[1]}:rate=30", "-vf", f"select=eq(n\\,{n})",
                    "-frames:v", "1", str(path)], check=True, timeout=60)
    return Image.open(path).convert("RGB")


def _jpeg(img, quality):
    buf = io.BytesIO()
    img.save(buf, format="JPEG", quality=quality)
    return Image.open(io.BytesIO(buf.getvalue()))


@pytest.fixture(scope="module")
def refs(tmp_path_factory):
    d = tmp_path_factory.mktemp("refs")
    return {p: Image.open(reference_png(p, SIZE, str(d))).convert("RGB") for p in ("ffmpeg", "gst")}


def test_later_frames_scaled_and_compressed_pass(refs, tmp_path):
    later = _frame(250, tmp_path)
    assert compare(later, refs["ffmpeg"]).ok
    assert compare(_jpeg(later.resize((1280, 720)), 20), refs["ffmpeg"]).ok
    assert compare(_frame(40, tmp_path, (1920, 1080)), refs["ffmpeg"]).ok


@pytest.mark.parametrize("broken", ["black", "mirrored", "bgr", "other-pattern", "grey", "shifted"])
def test_broken_pictures_fail(refs, broken):
    ref = refs["ffmpeg"]
    picture = {
        "black": Image.new("RGB", SIZE),
        "grey": Image.new("RGB", SIZE, (128, 128, 128)),
        "mirrored": ImageOps.mirror(ref),
        "bgr": Image.merge("RGB", ref.split()[::-1]),
        "other-pattern": refs["gst"],
        "shifted": ImageOps.expand(ref, border=(SIZE[0] // 6, 0, 0, 0)).crop((0, 0) + SIZE),
    }[broken]
    result = compare(picture, ref)
    assert not result.ok, result.describe()


def test_no_picture_fails(refs, tmp_path):
    assert not compare_png(b"", reference_png("ffmpeg", SIZE, str(tmp_path))).ok
