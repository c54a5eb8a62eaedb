#!/usr/bin/env bash
# Makes the transcoder target's seeds: six-frame encodes of Debian's ffmpeg
# and libx264 (64x64 and smaller, so a run decodes and encodes fast), one per
# kind of picture the transcoder handles differently, written by
# video_seed_corpus into tests/fuzz/corpus/video_transcoder.
#   tests/fuzz/video/make_seeds.sh BUILD_DIR/tests/fuzz/video/video_seed_corpus
set -euo pipefail
tool=$(realpath "$1")
cd "$(dirname "$0")/../../.."
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
encode() {  # NAME SIZE PIX_FMT [X264 OPTIONS...]
  local name=$1 size=$2 pix=$3
  shift 3
  ffmpeg -nostdin -loglevel error -f lavfi -i "testsrc2=size=$size:rate=30" -frames:v 6 \
    -c:v libx264 -preset veryfast -g 3 -pix_fmt "$pix" "$@" -f flv "$tmp/$name.flv"
}
# The first two make the size-change seed as well.
encode baseline 64x64 yuv420p -profile:v baseline
encode small 48x32 yuv420p
encode high-bframes 64x64 yuv420p -profile:v high -bf 2
encode high10 64x64 yuv420p10le -profile:v high10
encode high422 64x64 yuv422p -profile:v high422
encode high444-odd-size 64x64 yuv444p -profile:v high444 -vf scale=63:61
encode full-range 64x64 yuvj420p
encode gray 64x64 gray
encode interlaced 64x64 yuv420p -x264-params interlaced=1
"$tool" tests/fuzz/corpus "$tmp"/baseline.flv "$tmp"/small.flv "$tmp"/high-bframes.flv "$tmp"/high10.flv \
  "$tmp"/high422.flv "$tmp"/high444-odd-size.flv "$tmp"/full-range.flv "$tmp"/gray.flv "$tmp"/interlaced.flv
