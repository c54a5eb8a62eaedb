// Writes the sound targets' seeds: audio_seed_corpus CORPUS_DIR.
// audio_aac_to_opus: the AAC of the FLV tones and of the recorded sessions
// (tests/data), as records (media_records.h), and the 48 kHz tone again with
// a gap, an overlap, a jump, the RTMP clock's wrap and a change of config.
// audio_opus_packet: packets the converter makes of the tones, and libopus's
// packets of every frame length and mode.
#include <opus/opus.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <numbers>
#include <string>

#include "aac_streams.h"
#include "audio/aac_to_opus.h"
#include "media_records.h"

namespace fs = std::filesystem;
using audio::testing::AacStream;
using audio::testing::Bytes;

namespace {

constexpr std::size_t kMaxSeed = 8192;
constexpr std::size_t kFrames = 16;  // about a third of a second of AAC

void write(const fs::path& dir, const std::string& name, const Bytes& bytes) {
  if (bytes.size() > kMaxSeed) return;  // keep the corpus small
  fs::create_directories(dir);
  std::ofstream(dir / name, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// The config, then up to `frames` frames from `first` on, each with its own
// time step; `stepAt(i, step)` may change the step in front of frame i.
template <typename StepAt>
Bytes records(const AacStream& s, std::size_t first, std::size_t frames, StepAt stepAt, Bytes out = {}) {
  fuzz::appendRecord(out, 0, 0, 0, 0, s.config);
  std::int64_t prevMs = first < s.frames.size() ? s.frames[first].timeNs / 1'000'000 : 0;
  for (std::size_t i = first; i < s.frames.size() && i < first + frames; ++i) {
    const std::int64_t ms = s.frames[i].timeNs / 1'000'000;
    const auto step = static_cast<std::int16_t>(stepAt(i - first, ms - prevMs));
    prevMs = ms;
    fuzz::appendRecord(out, 1, 0, step, 0, s.frames[i].data.span());
  }
  return out;
}

Bytes plain(const AacStream& s) {
  return records(s, 0, kFrames, [](std::size_t, std::int64_t step) { return step; });
}

// The step in front of frame 5 replaced by `step` ms.
Bytes withStepAtFive(const AacStream& s, std::int64_t replaced) {
  return records(s, 0, kFrames, [&](std::size_t i, std::int64_t step) { return i == 5 ? replaced : step; });
}

void writeOpus(const fs::path& dir, const std::string& name, int application, int channels, int bitrate,
               int frameSamples) {
  int err = OPUS_OK;
  OpusEncoder* enc = opus_encoder_create(audio::kOpusSampleRate, channels, application, &err);
  if (!enc) return;
  opus_encoder_ctl(enc, OPUS_SET_BITRATE(bitrate));
  std::vector<float> pcm(static_cast<std::size_t>(frameSamples) * channels);
  std::vector<unsigned char> packet(1500);
  // The second packet: the first starts from silence.
  for (int n = 0; n < 2; ++n) {
    for (int i = 0; i < frameSamples; ++i)
      for (int c = 0; c < channels; ++c)
        pcm[i * channels + c] =
            0.5f * static_cast<float>(std::sin(2 * std::numbers::pi * (440 + 220 * c) * (n * frameSamples + i) / 48000.0));
    const int len = opus_encode_float(enc, pcm.data(), frameSamples, packet.data(), 1500);
    if (len > 0 && n == 1) write(dir, name, Bytes(packet.begin(), packet.begin() + len));
  }
  opus_encoder_destroy(enc);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: audio_seed_corpus CORPUS_DIR\n";
    return 2;
  }
  const fs::path aac = fs::path(argv[1]) / "audio_aac_to_opus", opus = fs::path(argv[1]) / "audio_opus_packet";

  for (const char* name : {"tone-44100-mono", "tone-44100-stereo", "tone-48000-stereo"})
    write(aac, name, plain(audio::testing::fromFlv(std::string(name) + ".flv")));
  for (const char* name : {"obs", "ffmpeg", "gst-rtmp2sink", "gst-rtmpsink"})
    write(aac, name, plain(audio::testing::fromCapture(name)));

  const AacStream mono = audio::testing::fromFlv("tone-44100-mono.flv");
  const AacStream stereo = audio::testing::fromFlv("tone-48000-stereo.flv");
  write(aac, "gap-200ms", withStepAtFive(stereo, 200));
  write(aac, "overlap-60ms", withStepAtFive(stereo, -60));
  write(aac, "jump-5s", withStepAtFive(stereo, 5000));
  // From 0 back by 100 ms is 2^32 - 100 ms: the clock wraps after 5 frames.
  write(aac, "clock-wrap",
        records(stereo, 0, kFrames, [](std::size_t i, std::int64_t step) { return i == 0 ? -100 : step; }));
  write(aac, "config-change", records(stereo, 0, kFrames / 2, [](std::size_t, std::int64_t step) { return step; },
                                      records(mono, 0, kFrames / 2, [](std::size_t, std::int64_t step) { return step; })));

  for (const auto* s : {&mono, &stereo}) {
    auto converter = audio::AacToOpus::create(s->config);
    if (!converter) continue;
    std::vector<audio::OpusFrame> out;
    for (const auto& f : s->frames) (void)(*converter)->push(f.data.span(), f.timeNs, out);
    if (out.size() > 10) write(opus, s == &mono ? "converter-mono" : "converter-stereo", Bytes(out[10].packet.data(), out[10].packet.data() + out[10].packet.size()));
  }
  writeOpus(opus, "celt-2.5ms", OPUS_APPLICATION_RESTRICTED_LOWDELAY, 2, 96000, 120);
  writeOpus(opus, "celt-10ms", OPUS_APPLICATION_RESTRICTED_LOWDELAY, 1, 64000, 480);
  writeOpus(opus, "silk-20ms", OPUS_APPLICATION_VOIP, 1, 12000, 960);
  writeOpus(opus, "hybrid-20ms", OPUS_APPLICATION_AUDIO, 2, 32000, 960);
  writeOpus(opus, "silk-40ms", OPUS_APPLICATION_VOIP, 1, 12000, 1920);
  writeOpus(opus, "celt-60ms", OPUS_APPLICATION_AUDIO, 2, 96000, 2880);
  writeOpus(opus, "celt-120ms", OPUS_APPLICATION_AUDIO, 2, 96000, 5760);
  return 0;
}
