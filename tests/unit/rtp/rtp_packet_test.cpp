/*
 * Compares marshalled RTP packets with wire bytes written out by hand. A table covers the flags,
 * the CSRC list and the forms of header extension, and one loop checks the bytes and both size
 * calculations for each entry. Two further tests cover writing a header into a caller's buffer and
 * sharing payload bytes without a copy.
 */
#include "rtp/rtp_packet.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

struct MarshalCase {
  std::string name;
  rtp::Packet packet;
  Bytes wire;
};

// Gives a bare 12-byte header with no payload. The bytes within each multi-byte field differ, so a
// wrong byte order shows up. The version is left at its default, which the expected 0x80 requires
// to be 2.
rtp::Packet basePacket() {
  rtp::Packet p;
  p.payloadType = 96;
  p.sequenceNumber = 0x1234;
  p.timestamp = 0xDEADBEEF;
  p.ssrc = 0x01020304;
  return p;
}

std::vector<MarshalCase> cases() {
  std::vector<MarshalCase> out;
  {
    rtp::Packet p = basePacket();
    p.payload = base::SharedBytes(Bytes{0xAA, 0xBB});
    out.push_back({"plain", p,
                   {0x80,  // V=2 P=0 X=0 CC=0
                    0x60,  // M=0 PT=96
                    0x12, 0x34, 0xDE, 0xAD, 0xBE, 0xEF, 0x01, 0x02, 0x03, 0x04, 0xAA, 0xBB}});
  }
  {
    rtp::Packet p = basePacket();
    p.marker = true;
    // Sets only the P bit. No padding bytes are appended: the wire form is 12 bytes plus two CSRCs
    // of 4, 20 in all.
    p.padding = true;
    p.csrc = {0x11111111, 0x22222222};
    out.push_back({"marker padding csrc", p,
                   {0xA2,  // V=2 P=1 X=0 CC=2
                    0xE0,  // M=1 PT=96
                    0x12, 0x34, 0xDE, 0xAD, 0xBE, 0xEF, 0x01, 0x02, 0x03, 0x04,  //
                    0x11, 0x11, 0x11, 0x11, 0x22, 0x22, 0x22, 0x22}});
  }
  {
    rtp::Packet p = basePacket();
    p.extension = true;
    p.extensionProfile = 0xBEDE;
    // In this form one byte holds the ID in the upper half and the length minus one in the lower
    // half, so ID 1 with two bytes gives 0x11. The elements take 3 + 2 = 5 bytes and are
    // zero-filled to 8, which is the 2 words announced.
    p.extensions = {{1, {0x01, 0x02}}, {2, {0x03}}};
    p.payload = base::SharedBytes(Bytes{0x55});
    out.push_back({"one-byte extensions", p,
                   {0x90,  // V=2 P=0 X=1 CC=0
                    0x60, 0x12, 0x34, 0xDE, 0xAD, 0xBE, 0xEF, 0x01, 0x02, 0x03, 0x04,  //
                    0xBE, 0xDE, 0x00, 0x02,  // profile, 2 words
                    0x11, 0x01, 0x02,        // ID=1 L=1 (two bytes)
                    0x20, 0x03,              // ID=2 L=0 (one byte)
                    0x00, 0x00, 0x00,        // padding to a word
                    0x55}});
  }
  {
    rtp::Packet p = basePacket();
    p.extension = true;
    p.extensionProfile = 0x1000;
    // Here the ID and the length have a byte each, and the length is written as it is, 3 and not
    // 2. Again 5 bytes are filled up to 8.
    p.extensions = {{7, {0x09, 0x08, 0x07}}};
    out.push_back({"two-byte extension", p,
                   {0x90, 0x60, 0x12, 0x34, 0xDE, 0xAD, 0xBE, 0xEF, 0x01, 0x02, 0x03, 0x04,  //
                    0x10, 0x00, 0x00, 0x02,  // profile 0x1000, 2 words
                    0x07, 0x03,              // ID=7 length=3
                    0x09, 0x08, 0x07, 0x00, 0x00, 0x00}});
  }
  {
    rtp::Packet p = basePacket();
    p.extension = true;
    p.extensionProfile = 0xABCD;
    // With a profile that is neither of the two element formats, the data goes out without an
    // element header and the ID is not written. Five bytes still need three of fill, because the
    // length field counts whole words.
    p.extensions = {{0, {0x01, 0x02, 0x03, 0x04, 0x05}}};
    out.push_back({"opaque extension", p,
                   {0x90, 0x60, 0x12, 0x34, 0xDE, 0xAD, 0xBE, 0xEF, 0x01, 0x02, 0x03, 0x04,  //
                    0xAB, 0xCD, 0x00, 0x02,  // profile, 2 words
                    0x01, 0x02, 0x03, 0x04, 0x05, 0x00, 0x00, 0x00}});
  }
  {
    rtp::Packet p = basePacket();
    // The X bit follows this flag and not the element list, so the four-byte block header is
    // written even with nothing in it.
    p.extension = true;
    p.extensionProfile = 0xBEDE;  // flag set, no elements: an empty block
    out.push_back({"empty extension block", p,
                   {0x90, 0x60, 0x12, 0x34, 0xDE, 0xAD, 0xBE, 0xEF, 0x01, 0x02, 0x03, 0x04,  //
                    0xBE, 0xDE, 0x00, 0x00}});
  }
  return out;
}

TEST(RtpPacket, MarshalsHeaderFieldsCsrcsAndExtensions) {
  for (const auto& c : cases()) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.packet.marshal(), c.wire);
    EXPECT_EQ(c.packet.marshalSize(), c.wire.size());
    // The header size includes the CSRCs and the extension block with its fill, so the payload is
    // exactly what remains.
    EXPECT_EQ(c.packet.headerSize(), c.wire.size() - c.packet.payload.size());
  }
}

TEST(RtpPacket, HeaderIntoTooSmallBufferWritesNothing) {
  rtp::Packet p = basePacket();
  p.csrc = {1};
  // One CSRC makes the header 12 + 4 = 16 bytes, so this buffer is one byte short.
  Bytes buf(15, 0xEE);
  EXPECT_EQ(p.marshalHeaderTo(buf), 0u);
  // A return of 0 means that nothing was written: the size is checked before the first byte, and
  // no partial header is left behind.
  EXPECT_EQ(buf, Bytes(15, 0xEE));
  buf.resize(16);
  EXPECT_EQ(p.marshalHeaderTo(buf), 16u);
}

TEST(RtpPacket, PayloadViewSharesTheOwnersBytes) {
  base::SharedBytes whole(Bytes{1, 2, 3, 4, 5});
  rtp::Packet p = basePacket();
  // Offset 1 and length 3 select {2, 3, 4}. The equal pointers below show that the packet refers
  // to the owner's storage; the bytes are copied only by marshal, behind the 12-byte header.
  p.payload = whole.sub(1, 3);
  EXPECT_EQ(p.payload.data(), whole.data() + 1);
  Bytes wire = p.marshal();
  EXPECT_EQ(Bytes(wire.begin() + 12, wire.end()), (Bytes{2, 3, 4}));
}

}  // namespace
