// H.264 packetizer cost per access unit and per RTP packet, for a 1080p key
// frame (~150 KB, SPS + PPS + IDR) and a P frame (~15 KB).
//   ninja -C BUILD h264_bench && BUILD/bench/h264/h264_bench

#include <benchmark/benchmark.h>

#include <random>

#include "h264/avcc.h"
#include "h264/param_set_cache.h"
#include "h264/rtp_packetizer.h"
#include "rtp/rtp_stream.h"

namespace {

base::Buffer randomNal(std::uint8_t header, std::size_t size, std::mt19937& rng) {
  base::Buffer b(size);
  b[0] = header;
  for (std::size_t i = 1; i < size; ++i) b[i] = static_cast<std::uint8_t>(rng());
  return b;
}

base::SharedBytes avcc(const std::vector<base::Buffer>& units) {
  base::Buffer out;
  for (const auto& u : units) {
    for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(u.size() >> s));
    out.insert(out.end(), u.begin(), u.end());
  }
  return base::SharedBytes(std::move(out));
}

struct Frame {
  base::SharedBytes data;
  bool key;
};

Frame makeFrame(bool key) {
  std::mt19937 rng(key ? 1 : 2);
  std::vector<base::Buffer> units;
  units.push_back({0x09, 0xF0});  // access unit delimiter
  if (key) {
    units.push_back(randomNal(0x06, 700, rng));  // x264's SEI
    units.push_back(randomNal(0x65, 150'000, rng));
  } else {
    units.push_back(randomNal(0x41, 15'000, rng));
  }
  return {avcc(units), key};
}

const h264::ParamSetCache& cache() {
  static const h264::ParamSetCache c{base::SharedBytes(base::Buffer(25, 0x67)),
                                     base::SharedBytes(base::Buffer{0x68, 0xEB, 0xE3, 0xCB})};
  return c;
}

// What the publisher session does per access unit: split, add the parameter
// sets to key frames, packetize, stamp the headers.
void BM_AccessUnit(benchmark::State& state) {
  const Frame frame = makeFrame(state.range(0) == 1);
  const h264::RtpPacketizer packetizer;
  rtp::Stream stream(h264::kPayloadType, h264::kClockRate);
  stream.initialize();
  std::vector<rtp::Packet> packets;
  std::size_t made = 0;
  for (auto _ : state) {
    auto units = h264::splitAvcc(frame.data);
    if (frame.key) *units = h264::withParameterSets(std::move(*units), cache());
    packets.clear();
    packetizer.packetizeInto(*units, packets);
    stream.stamp(packets, 33'000'000);
    made += packets.size();
    benchmark::DoNotOptimize(packets.data());
  }
  state.counters["packets_per_au"] = static_cast<double>(made) / static_cast<double>(state.iterations());
  // Seconds per packet, printed with an SI prefix ("83n" = 83 ns).
  state.counters["time_per_packet"] = benchmark::Counter(
      static_cast<double>(made), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * frame.data.size()));
}
BENCHMARK(BM_AccessUnit)->ArgName("key")->Arg(1)->Arg(0);

// The packetizer and the stream's stamping, on NAL units already split.
void BM_Packetize(benchmark::State& state) {
  const Frame frame = makeFrame(state.range(0) == 1);
  auto units = *h264::splitAvcc(frame.data);
  if (frame.key) units = h264::withParameterSets(std::move(units), cache());
  const h264::RtpPacketizer packetizer;
  rtp::Stream stream(h264::kPayloadType, h264::kClockRate);
  stream.initialize();
  std::vector<rtp::Packet> packets;
  std::size_t made = 0;
  for (auto _ : state) {
    packets.clear();
    packetizer.packetizeInto(units, packets);
    stream.stamp(packets, 33'000'000);
    made += packets.size();
    benchmark::DoNotOptimize(packets.data());
  }
  // Seconds per packet, printed with an SI prefix ("83n" = 83 ns).
  state.counters["time_per_packet"] = benchmark::Counter(
      static_cast<double>(made), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_Packetize)->ArgName("key")->Arg(1)->Arg(0);

}  // namespace

BENCHMARK_MAIN();
