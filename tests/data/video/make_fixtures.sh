#!/usr/bin/env bash
# Remakes the HEVC and AV1 feeds of this folder: ffmpeg's test pattern,
# 64x64, 2 s at 30 fps, a key frame every 15 frames (x265 with 3 B-frames),
# as the enhanced-RTMP video tags a publisher sends, in FLV files.
set -euo pipefail
cd "$(dirname "$0")"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
src=(-f lavfi -i testsrc2=size=64x64:rate=30 -t 2 -pix_fmt yuv420p)
ffmpeg -nostdin -hide_banner -loglevel error -y "${src[@]}" -c:v libx265 \
  -x265-params log-level=none:info=0:keyint=15:min-keyint=15:scenecut=0:bframes=3 "$tmp/hevc.mp4"
ffmpeg -nostdin -hide_banner -loglevel error -y "${src[@]}" -c:v libaom-av1 -cpu-used 8 -g 15 "$tmp/av1.mp4"
for codec in hevc av1; do
  /usr/bin/python3 -c 'import sys; sys.path.insert(0, sys.argv[1]); import rtmp_publisher as r; r.write_flv(sys.argv[3], r.mp4_video_tags(sys.argv[2]))' \
    ../../support "$tmp/$codec.mp4" "$codec-64x64.flv"
done
