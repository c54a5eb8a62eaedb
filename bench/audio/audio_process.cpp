// feedgate_audio_process: the bridge's audio path alone, flat out, on an FLV
// file: its AAC decoded, resampled and encoded as Opus (audio::AacToOpus),
// stamped as RTP (audio::opusRtpPacket) and sent as UDP datagrams, as
// `ffmpeg -i FILE -vn -c:a libopus -f rtp rtp://HOST:PORT` does.
//
//   feedgate_audio_process FILE.flv --udp HOST:PORT [--loops N]
//
// The file is read once; with --loops it is transcoded N times in a row on
// one timeline, as ffmpeg's -stream_loop N-1 does. Prints one JSON line:
// the AAC frames in, the Opus packets and bytes out, the seconds of audio.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "audio/aac_to_opus.h"
#include "audio/opus_rtp.h"
#include "rtmp/flv_tag.h"
#include "rtp/rtp_stream.h"

namespace {

std::vector<rtmp::MediaPacket> readFlv(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  auto bytes = std::make_shared<const base::Buffer>(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  std::vector<rtmp::MediaPacket> out;
  constexpr std::size_t kFileHeader = 9 + 4, kTagHeader = 11, kBackPointer = 4;
  if (bytes->size() < kFileHeader || (*bytes)[0] != 'F') return out;
  for (std::size_t pos = kFileHeader; pos + kTagHeader <= bytes->size();) {
    const std::uint8_t* h = bytes->data() + pos;
    const std::size_t size = std::size_t{h[1]} << 16 | std::size_t{h[2]} << 8 | h[3];
    const std::uint32_t ts = std::uint32_t{h[4]} << 16 | std::uint32_t{h[5]} << 8 | h[6] | std::uint32_t{h[7]} << 24;
    if (pos + kTagHeader + size > bytes->size()) break;
    if ((h[0] & 0x1F) == 8) rtmp::appendTagPackets(8, ts, base::SharedBytes(bytes, pos + kTagHeader, size), out);
    pos += kTagHeader + size + kBackPointer;
  }
  return out;
}

int connectUdp(const std::string& hostPort) {
  const auto colon = hostPort.rfind(':');
  if (colon == std::string::npos) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(std::atoi(hostPort.c_str() + colon + 1)));
  if (inet_pton(AF_INET, hostPort.substr(0, colon).c_str(), &addr.sin_addr) != 1) return -1;
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return -1;
  return fd;
}

}  // namespace

int main(int argc, char** argv) {
  std::string file, udp;
  int loops = 1;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--udp" && i + 1 < argc) udp = argv[++i];
    else if (a == "--loops" && i + 1 < argc) loops = std::atoi(argv[++i]);
    else file = a;
  }
  const auto packets = readFlv(file);
  const int fd = connectUdp(udp);
  if (packets.empty() || fd < 0 || loops < 1) {
    std::fprintf(stderr, "usage: feedgate_audio_process FILE.flv --udp HOST:PORT [--loops N]\n");
    return 2;
  }
  const rtmp::MediaPacket* config = nullptr;
  std::int64_t lastNs = 0;
  for (const auto& p : packets) {
    if (p.kind == rtmp::kAacDecoderConfig && !config) config = &p;
    if (p.kind == rtmp::kAacFrame) lastNs = p.timeNs;
  }
  if (!config) {
    std::fprintf(stderr, "no AAC in %s\n", file.c_str());
    return 1;
  }
  auto transcoder = audio::AacToOpus::create(config->data.span());
  if (!transcoder) {
    std::fprintf(stderr, "%s\n", transcoder.error().message().c_str());
    return 1;
  }
  rtp::Stream stream(audio::kOpusPayloadType, audio::kOpusClockRate);
  stream.initialize();
  std::vector<audio::OpusFrame> frames;
  std::vector<std::uint8_t> datagram;
  std::uint64_t in = 0, out = 0, bytes = 0, errors = 0;
  const std::int64_t loopNs = lastNs + 21'333'333;  // one frame past the last
  for (int loop = 0; loop < loops; ++loop) {
    for (const auto& p : packets) {
      if (p.kind != rtmp::kAacFrame) continue;
      ++in;
      frames.clear();
      if (!(*transcoder)->push(p.data.span(), p.timeNs + loop * loopNs, frames)) ++errors;
      for (const auto& f : frames) {
        const rtp::Packet packet = audio::opusRtpPacket(stream, f);
        datagram.resize(packet.marshalSize());
        packet.marshalHeaderTo(datagram);
        std::copy_n(packet.payload.data(), packet.payload.size(), datagram.data() + packet.headerSize());
        [[maybe_unused]] auto n = ::send(fd, datagram.data(), datagram.size(), 0);
        ++out;
        bytes += datagram.size();
      }
    }
  }
  ::close(fd);
  std::printf("{\"aac_frames\": %llu, \"opus_packets\": %llu, \"rtp_bytes\": %llu, \"errors\": %llu, "
              "\"audio_seconds\": %.3f, \"sample_rate\": %d, \"channels\": %d}\n",
              static_cast<unsigned long long>(in), static_cast<unsigned long long>(out),
              static_cast<unsigned long long>(bytes), static_cast<unsigned long long>(errors), out * 0.02,
              (*transcoder)->stats().sampleRate, (*transcoder)->stats().channels);
  return 0;
}
