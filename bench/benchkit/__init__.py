"""Helpers of the whole-process benchmarks run by bench/run: the pre-encoded
feeds, the publisher with send-time SEI, process accounting, the GStreamer
reference client and the statistics."""
