/*
 * Turns the ADTS header at the front of a buffer into a two-byte decoder config, a sample rate and
 * an uncopied view of the AAC payload.
 */
#include "srt/adts.h"

namespace srtserver {

namespace {

constexpr int kSampleRates[13] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                  22050, 16000, 12000, 11025, 8000,  7350};

}  // namespace

base::Result<AdtsFrame> parseAdts(std::span<const std::uint8_t> d) {
  // Two bytes suffice for the sync test, so a short buffer with wrong sync bits is reported as
  // unsynced, not as cut short.
  if (d.size() < 2) return base::fail("ADTS frame cut short");
  if (d[0] != 0xFF || (d[1] & 0xF6) != 0xF0) return base::fail("no ADTS sync word");  // 12 bits of 1s, layer 0
  if (d.size() < kAdtsHeaderSize) return base::fail("ADTS frame cut short");
  const bool crc = (d[1] & 0x01) == 0;
  const std::uint8_t profile = d[2] >> 6;
  const std::uint8_t frequency = (d[2] >> 2) & 0x0F;
  const std::uint8_t channels = static_cast<std::uint8_t>((d[2] & 0x01) << 2 | d[3] >> 6);
  // Thirteen bits across three bytes, header included: low bits 0 of d[3], d[4] = 0x20 and d[5] =
  // 0x1F give 256.
  const std::size_t length = std::size_t{d[3] & 0x03u} << 11 | std::size_t{d[4]} << 3 | d[5] >> 5;
  const std::uint8_t blocks = d[6] & 0x03;
  const std::size_t header = crc ? kAdtsHeaderSize + 2 : kAdtsHeaderSize;
  // Keeps the unsigned length - header below from wrapping.
  if (length < header) return base::fail("ADTS frame length below its header");
  if (length > d.size()) return base::fail("ADTS frame cut short");
  if (blocks != 0) return base::fail("ADTS frame of several raw data blocks");
  if (frequency >= std::size(kSampleRates)) return base::failf("ADTS sampling frequency index %d", frequency);
  if (channels == 0) return base::fail("ADTS frame without a channel configuration");
  AdtsFrame f;
  // audioObjectType (profile + 1), the frequency index, the channels, then
  // GASpecificConfig's three 0 bits (1024-sample frames, no core coder, no extension).
  const std::uint8_t objectType = profile + 1;
  // Profile 1, frequency index 3 and 2 channels give 0x11 0x90: 48000 Hz stereo.
  f.config = {static_cast<std::uint8_t>(objectType << 3 | frequency >> 1),
              static_cast<std::uint8_t>((frequency & 1) << 7 | channels << 3)};
  f.sampleRate = kSampleRates[frequency];
  f.raw = d.subspan(header, length - header);
  f.frameSize = length;
  return f;
}

}  // namespace srtserver
