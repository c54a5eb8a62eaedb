/*
 * Loads the whole file into one shared buffer, then walks the tags by their length fields and
 * passes each body to appendTagPackets as a range of that buffer.
 */
#include "rtmp/flv_file.h"

#include <fstream>
#include <iterator>
#include <memory>

#include "rtmp/flv_tag.h"

namespace rtmp {

std::vector<MediaPacket> readFlvFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  const auto bytes = std::make_shared<const base::Buffer>(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  std::vector<MediaPacket> packets;
  constexpr std::size_t kFileHeader = 9 + 4, kTagHeader = 11, kBackPointer = 4;
  for (std::size_t pos = kFileHeader; pos + kTagHeader <= bytes->size();) {
    const std::uint8_t* h = bytes->data() + pos;
    const std::size_t size = std::size_t{h[1]} << 16 | std::size_t{h[2]} << 8 | h[3];
    // The fourth byte holds the top eight bits: 00 00 10 01 reads as 0x01000010.
    const std::uint32_t ts = std::uint32_t{h[4]} << 16 | std::uint32_t{h[5]} << 8 | h[6] | std::uint32_t{h[7]} << 24;
    // The trailing back pointer isn't counted, so a last tag without one still yields its packets.
    if (pos + kTagHeader + size > bytes->size()) break;
    appendTagPackets(h[0] & 0x1F, ts, base::SharedBytes(bytes, pos + kTagHeader, size), packets);
    pos += kTagHeader + size + kBackPointer;
  }
  return packets;
}

}  // namespace rtmp
