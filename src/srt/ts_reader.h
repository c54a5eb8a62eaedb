#pragma once
// An MPEG-TS stream (as SRT carries it) into the media packets of the RTMP
// ingest: libavformat's demuxer hands on PES packets, each video one an
// access unit. H.264 leaves as AVCC with an AVC decoder configuration
// record built from its in-band SPS and PPS, HEVC as length-prefixed NAL
// units with an hvcC record from its VPS, SPS and PPS, AV1 (also as the
// private data stream Debian's ffmpeg muxes it as) as its OBUs with an av1C
// record from its sequence header: the packets an enhanced-RTMP publisher's
// tags make. ADTS AAC leaves as raw frames with an AudioSpecificConfig.
// Other codecs leave once per stream as kOtherVideo / kOtherAudio, named as
// FLV would name them. Bytes come from a function, not a socket, so any byte source
// (and the fuzzer) can feed it.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>

#include "base/result.h"
#include "rtmp/media_packet.h"

namespace srtserver {

// Fills up to the span's size; 0: the stream ended; an error: why it broke
// off, which next() then returns as it is.
using ByteSource = std::function<base::Result<std::size_t>(std::span<std::uint8_t>)>;

struct TsLimits {
  // The demuxer's read buffer.
  std::size_t ioBuffer = 32 * 1024;
  // How far the demuxer reads ahead for the program tables when it opens;
  // the read buffer grows to hold that much (it seeks back over it).
  std::int64_t probeBytes = 512 * 1024;
  // Bytes read with no packet coming out: bounds what the demuxer holds for
  // a stream that never completes a PES packet.
  std::size_t maxBytesWithoutPacket = 8 * 1024 * 1024;
  // One access unit (one PES packet), as the RTMP side's largest message
  // after publish; the demuxer holds at most this much (and a byte) per stream.
  std::size_t maxAccessUnit = 4 * 1024 * 1024;
  // Elementary streams the demuxer keeps track of.
  unsigned maxStreams = 16;
};

class TsReader {
 public:
  // Opens the demuxer, which reads the head of the stream. Fails with the
  // source's error or libavformat's reason.
  static base::Result<std::unique_ptr<TsReader>> open(ByteSource source, const TsLimits& limits = {});
  ~TsReader();
  TsReader(const TsReader&) = delete;
  TsReader& operator=(const TsReader&) = delete;

  // The next packet. Times are nanoseconds from the first timestamp of the
  // stream; packets from before it are dropped. A decoder configuration
  // (kH264DecoderConfig, kHevcDecoderConfig, kAv1DecoderConfig,
  // kAacDecoderConfig) comes before the first frame it describes and again
  // whenever it changes; access units before the first parameter sets that
  // make a record are dropped, and so are AV1 temporal units whose OBUs do
  // not split. Fails with the source's error, "end of
  // stream", "no media packet in N bytes", "access unit over N bytes" or
  // libavformat's reason.
  base::Result<rtmp::MediaPacket> next();

 private:
  struct State;
  explicit TsReader(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace srtserver
