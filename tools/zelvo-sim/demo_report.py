#!/usr/bin/python3
"""Prints what the simulated meeting received and saves the last picture.

    demo_report.py --url http://127.0.0.1:PORT --snapshot PATH      final report
    demo_report.py --url http://127.0.0.1:PORT --progress           one short line
    demo_report.py --url http://127.0.0.1:PORT --seen               requests and messages seen

Exit status 0 when video frames were decoded, 1 otherwise, 2 when the simulator
cannot be read.
"""

import argparse
import sys

from simclient import SimApi, SimulatorError


def average_fps(video):
    first, last, frames = video.get("first_frame_at"), video.get("last_frame_at"), video.get("frames_decoded", 0)
    if not first or not last or last <= first or frames < 2:
        return 0.0
    return (frames - 1) / (last - first)


def main() -> int:
    ap = argparse.ArgumentParser()
    ap.add_argument("--url", required=True)
    ap.add_argument("--snapshot", help="save the last decoded picture (PNG) here")
    ap.add_argument("--progress", action="store_true", help="print one progress line")
    ap.add_argument("--seen", action="store_true", help="print the requests and Tarn messages seen")
    args = ap.parse_args()
    sim = SimApi(args.url)
    try:
        status = sim.status()
    except (OSError, SimulatorError) as exc:
        print(f"demo: cannot read the simulator's status: {exc}", file=sys.stderr)
        return 2
    if args.seen:
        requests = ", ".join(f"{r['method']} {r['path'].split('?')[0]} {r['status']}" for r in status["requests"])
        messages = ", ".join(f"{m['dir']} {m['msg'].get('type')}" for m in status["messages"])
        print(f"  the simulator saw: REST [{requests or 'nothing'}]; Tarn [{messages or 'nothing'}]")
        return 0
    call = SimApi.last_call(status)
    if call is None:
        print("  the meeting has no call" if not args.progress else "  (no call yet)")
        return 1
    v, dc, a = call.get("video", {}), call.get("datachannel", {}), call.get("audio", {})
    level = "silent" if a.get("level_dbfs") is None else f"{a['level_dbfs']} dBFS"
    if args.progress:
        print(f"  meeting: {v.get('frames_decoded', 0)} frames decoded, {v.get('width')}x{v.get('height')}, "
              f"{v.get('fps', 0):.1f} fps, {v.get('bitrate_bps', 0) / 1000:.0f} kbit/s, "
              f"audio {a.get('frames_decoded', 0)} frames at {level}, "
              f"pongs {dc.get('pongs_received', 0)}/{dc.get('pings_sent', 0)}", flush=True)
        return 0
    duration = (v.get("last_frame_at") or 0) - (v.get("first_frame_at") or 0)
    kbps = v.get("rtp_bytes", 0) * 8 / duration / 1000 if duration > 0 else 0
    terminate = "received" if call.get("terminate_received") else "not received"
    print("What the meeting received:")
    print(f"  call            {call['call_id']} ({call.get('display_name')}), {call.get('state')}, "
          f"call_terminate {terminate}")
    print(f"  video           {v.get('codec')} on payload type {v.get('payload_type')}, "
          f"{v.get('rtp_packets', 0)} RTP packets, {v.get('rtp_bytes', 0)} payload bytes (~{kbps:.0f} kbit/s)")
    print(f"  frames decoded  {v.get('frames_decoded', 0)} (key frames {v.get('key_frames', 0)}, "
          f"decode errors {v.get('decode_errors', 0)}, first frame a key frame: {v.get('first_frame_keyframe')})")
    print(f"  resolution      {v.get('width')}x{v.get('height')}")
    print(f"  audio           {a.get('rtp_packets', 0)} Opus RTP packets, {a.get('frames_decoded', 0)} frames "
          f"decoded at {a.get('sample_rate', 0)} Hz, {a.get('channels', 0)} channel(s), level {level}")
    print(f"  fps             {average_fps(v):.1f} (average over {duration:.1f} s of video)")
    print(f"  data channel    {dc.get('pings_sent', 0)} pings sent, {dc.get('pongs_received', 0)} pongs received")
    if args.snapshot:
        png = sim.picture(call["call_id"])
        if png:
            with open(args.snapshot, "wb") as f:
                f.write(png)
            print(f"  snapshot        {args.snapshot}")
        else:
            print("  snapshot        none (no picture was decoded)")
    return 0 if v.get("frames_decoded", 0) > 0 else 1


if __name__ == "__main__":
    sys.exit(main())
