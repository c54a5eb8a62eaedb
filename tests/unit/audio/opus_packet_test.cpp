// Ready-made Opus packets from the encoder are checked before they are
// forwarded.

#include "audio/opus_packet.h"

#include <gtest/gtest.h>

#include <vector>

namespace audio {
namespace {

struct Case {
  const char* name;
  std::vector<std::uint8_t> packet;
  int samples;  // 0: rejected
};

TEST(OpusPacket, SamplesOrRejected) {
  // Sample counts are at 48 kHz and cover the whole packet: 20 ms is 960, so two such frames make
  // 1920. The low two bits of the first byte are the code, hence 0xFC to 0xFF for codes 0 to 3. In
  // the 63-frame case the total would be 1260 ms.
  const std::vector<Case> cases = {
      {"empty", {}, 0},
      {"CELT FB 20 ms, code 0, no frame data (a valid lost-frame packet)", {0xFC}, 960},
      {"CELT FB 20 ms, code 0", {0xFC, 0x01, 0x02, 0x03}, 960},
      {"SILK NB 10 ms, code 0", {0x00, 0x11}, 480},
      {"CELT FB 20 ms, code 1: two equal frames", {0xFD, 0x01, 0x02}, 1920},
      {"code 1 with an odd payload", {0xFD, 0x01, 0x02, 0x03}, 0},
      {"code 2 without its length byte", {0xFE}, 0},
      {"code 2 whose first frame is longer than the packet", {0xFE, 0x09, 0x01}, 0},
      {"code 3 with no frames", {0xFF, 0x00}, 0},
      {"code 3 with 63 frames of 20 ms (over 120 ms)", {0xFF, 0x3F}, 0},
      {"code 3, two CBR frames", {0xFF, 0x02, 0x01, 0x02}, 1920},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto n = opusPacketSamples(c.packet);
    if (c.samples == 0) {
      ASSERT_FALSE(n);
      // The message is the same whichever rule the packet breaks.
      EXPECT_EQ(n.error().message(), "invalid Opus packet");
    } else {
      // An ASSERT, because *n may be read only when there is a value.
      ASSERT_TRUE(n) << n.error().message();
      EXPECT_EQ(*n, c.samples);
    }
  }
}

}  // namespace
}  // namespace audio
