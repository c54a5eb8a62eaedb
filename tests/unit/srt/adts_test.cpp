/*
 * Checks how srtserver::parseAdts splits one ADTS frame off the front of a byte buffer, and which
 * error it gives when it cannot. A small builder packs header fields bit by bit, so each case
 * names only the fields it cares about. One test follows good frames through to the decoder
 * config, sample rate and payload view; the other pairs bad input with the exact error text.
 */
#include "srt/adts.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

// An ADTS frame of `payload` bytes (0xAB each) with the given fields.
Bytes adts(int profile, int frequencyIndex, int channels, std::size_t payload, bool crc = false, int blocks = 0,
           std::size_t lengthDelta = 0) {
  const std::size_t header = crc ? 9 : 7;
  // lengthDelta falsifies only the length field, not the bytes written. A delta of -5 wraps as
  // std::size_t, and 7 + 4 - 5 comes out as 6, below the header size.
  const std::size_t length = header + payload + lengthDelta;
  // Channels and length straddle bytes: 6 channels put 1 in the third byte and 2 at the top of the
  // fourth.
  Bytes f = {0xFF, static_cast<std::uint8_t>(crc ? 0xF0 : 0xF1),
             static_cast<std::uint8_t>(profile << 6 | frequencyIndex << 2 | channels >> 2),
             static_cast<std::uint8_t>((channels & 3) << 6 | (length >> 11 & 3)),
             static_cast<std::uint8_t>(length >> 3), static_cast<std::uint8_t>((length & 7) << 5 | 0x1F),
             static_cast<std::uint8_t>(0xFC | blocks)};
  // These bytes are not computed from the frame, yet the CRC case must parse.
  if (crc) f.insert(f.end(), {0x12, 0x34});
  f.insert(f.end(), payload, 0xAB);
  return f;
}

}  // namespace

TEST(Adts, ConfigAndRawData) {
  struct Case {
    std::string name;
    Bytes frame;
    std::array<std::uint8_t, 2> config;
    int sampleRate;
    std::size_t raw;
  };
  // The object type is the profile plus one: profile 3 at index 12, mono, is 00100 1100 0001 000,
  // or 0x26 0x08.
  const std::vector<Case> cases = {
      // AAC-LC (object type 2): 00010 0011 0010 000 and 00010 0100 0001 000.
      {"LC 48 kHz stereo", adts(1, 3, 2, 10), {0x11, 0x90}, 48000, 10},
      {"LC 44.1 kHz mono", adts(1, 4, 1, 5), {0x12, 0x08}, 44100, 5},
      {"Main 96 kHz 5.1, with a CRC", adts(0, 0, 6, 3, true), {0x08, 0x30}, 96000, 3},
      {"profile 3 (LTP) at 7350 Hz", adts(3, 12, 1, 1), {0x26, 0x08}, 7350, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes data = c.frame;
    data.insert(data.end(), {0xFF, 0xF1});  // the next frame's start is not this one's
    auto f = srtserver::parseAdts(data);
    ASSERT_TRUE(f) << f.error().message();
    EXPECT_EQ(f->config, c.config);
    EXPECT_EQ(f->sampleRate, c.sampleRate);
    EXPECT_EQ(f->raw.size(), c.raw);
    // raw points into data, just past the 7- or 9-byte header, so data must outlive it.
    EXPECT_EQ(f->raw.data(), data.data() + (c.frame.size() - c.raw));
    EXPECT_EQ(f->frameSize, c.frame.size());
  }
}

TEST(Adts, Refusals) {
  Bytes cut = adts(1, 3, 2, 10);
  cut.pop_back();
  Bytes layer = adts(1, 3, 2, 1);
  // Sets a layer bit, turning 0xF1 into 0xF3.
  layer[1] |= 0x02;
  const std::vector<std::pair<Bytes, std::string>> cases = {
      {{}, "ADTS frame cut short"},
      {{0xFF}, "ADTS frame cut short"},
      {{0x47, 0x40, 0x11}, "no ADTS sync word"},
      {layer, "no ADTS sync word"},
      {{0xFF, 0xF1, 0x50, 0x80}, "ADTS frame cut short"},
      {cut, "ADTS frame cut short"},
      {adts(1, 3, 2, 0, true), ""},
      {adts(1, 3, 2, 4, false, 0, static_cast<std::size_t>(-5)), "ADTS frame length below its header"},
      {adts(1, 3, 2, 4, false, 1), "ADTS frame of several raw data blocks"},
      {adts(1, 13, 2, 4), "ADTS sampling frequency index 13"},
      {adts(1, 3, 0, 4), "ADTS frame without a channel configuration"},
  };
  for (const auto& [frame, error] : cases) {
    SCOPED_TRACE(error);
    auto f = srtserver::parseAdts(frame);
    if (error.empty()) {
      ASSERT_TRUE(f);  // a header alone is a frame, with nothing to forward
      EXPECT_TRUE(f->raw.empty());
      continue;
    }
    ASSERT_FALSE(f);
    EXPECT_EQ(f.error().message(), error);
  }
}
