/*
 * Compares shapeOffer's output with the expected text, byte for byte, over a table of flag sets
 * and inputs. Most inputs are a session part followed by a media part, so an expected value reads
 * as session, inserted lines, media, with the insertion falling just before the first "m=". A
 * separate test pins the flag defaults, on which each table row relies for the flags it does not
 * name.
 */
#include "sorrel/offer_shaping.h"

#include <gtest/gtest.h>

namespace sorrel {
namespace {

// The shape of the stack's offers: session part, then video, audio, data.
const std::string kSession = "v=0\r\no=- 1 0 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\na=group:BUNDLE video0 audio1 application2\r\n";
// Each of the three sections holds one a=sendrecv, so a shaping that stopped after the first
// replacement would fail the send-only case.
const std::string kMedia =
    "m=video 9 UDP/TLS/RTP/SAVPF 96\r\na=sendrecv\r\na=rtpmap:96 H264/90000\r\n"
    "m=audio 0 UDP/TLS/RTP/SAVPF 111\r\na=sendrecv\r\na=rtpmap:111 opus/48000/2\r\n"
    "m=application 0 UDP/DTLS/SCTP webrtc-datachannel\r\na=sendrecv\r\na=sctp-port:5000\r\n";

// Searching from the start each time still ends, because the replacement does not contain the
// searched text. Both strings are 10 characters long.
std::string withSendOnly(std::string text) {
  for (auto at = text.find("a=sendrecv"); at != std::string::npos; at = text.find("a=sendrecv")) {
    text.replace(at, 10, "a=sendonly");
  }
  return text;
}

// The name becomes the test's suffix, so it must be unique and hold only characters valid in a
// test name.
struct Case {
  const char* name;
  OfferShaping flags;
  std::string input;
  std::string expected;
};

class OfferShapingTest : public ::testing::TestWithParam<Case> {};

TEST_P(OfferShapingTest, ShapesTheSentText) {
  const Case& c = GetParam();
  EXPECT_EQ(shapeOffer(c.input, c.flags), c.expected);
}

const std::string kAllFour =
    "a=sfu-capable\r\na=zelvo-datachan-capable\r\na=zelvo-datachan-keepalive\r\na=zelvo-tarn-messaging\r\n";

// Turning off useConfProtocol removes three of the four lines, even when sendMessagesViaTARN is
// set. In the last row the first "m=" is at index 3 of "s=im=x", so the inserted line splits that
// session line.
INSTANTIATE_TEST_SUITE_P(
    Table, OfferShapingTest,
    ::testing::Values(
        Case{"DefaultFlags", {}, kSession + kMedia, kSession + kAllFour + kMedia},
        Case{"NotSfuCapable",
             {.sfuCapable = false},
             kSession + kMedia,
             kSession + "a=zelvo-datachan-capable\r\na=zelvo-datachan-keepalive\r\na=zelvo-tarn-messaging\r\n" + kMedia},
        Case{"NoMessagesViaTarn",
             {.sendMessagesViaTARN = false},
             kSession + kMedia,
             kSession + "a=sfu-capable\r\na=zelvo-datachan-capable\r\na=zelvo-datachan-keepalive\r\n" + kMedia},
        Case{"NoConfProtocol", {.useConfProtocol = false}, kSession + kMedia, kSession + "a=sfu-capable\r\n" + kMedia},
        Case{"NoConfProtocolIgnoresTarnFlag",
             {.useConfProtocol = false, .sendMessagesViaTARN = true},
             kSession + kMedia,
             kSession + "a=sfu-capable\r\n" + kMedia},
        Case{"NothingInserted",
             {.sfuCapable = false, .useConfProtocol = false},
             kSession + kMedia,
             kSession + kMedia},
        Case{"SendOnlyInEverySection",
             {.sendOnly = true},
             kSession + kMedia,
             kSession + kAllFour + withSendOnly(kMedia)},
        Case{"NoMediaLineNoInsertion", {}, kSession, kSession},
        Case{"NoMediaLineStillSendOnly", {.sendOnly = true}, kSession + "a=sendrecv\r\n", kSession + "a=sendonly\r\n"},
        // A plain substring search: the first "m=" wherever it stands.
        Case{"FirstOccurrenceOfM", {.useConfProtocol = false}, "s=im=x\r\nm=video\r\n", "s=ia=sfu-capable\r\nm=x\r\nm=video\r\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(OfferShaping, DefaultFlagsAreTheClientDefaults) {
  const OfferShaping flags;
  EXPECT_TRUE(flags.sfuCapable);
  EXPECT_TRUE(flags.useConfProtocol);
  EXPECT_TRUE(flags.sendMessagesViaTARN);
  EXPECT_FALSE(flags.sendOnly);
}

}  // namespace
}  // namespace sorrel
