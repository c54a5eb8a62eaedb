#!/usr/bin/env bash
# Remakes hevc.ts, av1.ts and av1_copied.ts (README.md): ffmpeg's test pattern, 64x64,
# 1 s at 10 fps, a key frame every 5 frames, in MPEG-TS as an SRT encoder
# sends it. x265 with 2 B-frames; AV1 from libaom, which Debian's ffmpeg 5.1
# muxes as a private data stream.
set -euo pipefail
cd "$(dirname "$0")"
src=(-f lavfi -i testsrc2=size=64x64:rate=10 -t 1 -pix_fmt yuv420p)
ffmpeg -nostdin -hide_banner -loglevel error -y "${src[@]}" -c:v libx265 \
  -x265-params log-level=none:info=0:keyint=5:min-keyint=5:scenecut=0:bframes=2 -f mpegts hevc.ts
ffmpeg -nostdin -hide_banner -loglevel error -y "${src[@]}" -c:v libaom-av1 -cpu-used 8 -g 5 -keyint_min 5 \
  -f mpegts av1.ts 2>&1 | grep -v 'muxed as a private data stream' >&2 || true
# SVT-AV1 into MP4, then copied into MPEG-TS as `ffmpeg -i FILE.mp4 -c copy`
# sends a file: no temporal delimiters, the sequence header first.
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
ffmpeg -nostdin -hide_banner -loglevel error -y "${src[@]}" -c:v libsvtav1 -preset 10 -g 5 "$tmp/svt.mp4" 2>/dev/null
ffmpeg -nostdin -hide_banner -loglevel error -y -i "$tmp/svt.mp4" -c:v copy -f mpegts av1_copied.ts 2>&1 |
  grep -v 'muxed as a private data stream' >&2 || true
