#pragma once
// AAC streams for the transcoder tests: from the recorded publish sessions
// (replayed against the RTMP server layer) and from small FLV files.

#include <cstdint>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "rtmp/flv_file.h"
#include "rtmp/memory_transport.h"
#include "rtmp/server_conn.h"

namespace audio::testing {

using Bytes = std::vector<std::uint8_t>;

struct AacStream {
  Bytes config;  // AudioSpecificConfig
  std::vector<rtmp::MediaPacket> frames;
  std::vector<rtmp::MediaPacket> opus;  // Opus frames, when the stream has them
};

inline Bytes readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(f), {});
}

inline void collect(std::vector<rtmp::MediaPacket>& packets, AacStream& s) {
  for (auto& p : packets) {
    if (p.kind == rtmp::kAacDecoderConfig && s.config.empty())
      s.config.assign(p.data.data(), p.data.data() + p.data.size());
    else if (p.kind == rtmp::kAacFrame)
      s.frames.push_back(std::move(p));
    else if (p.kind == rtmp::kOpusFrame)
      s.opus.push_back(std::move(p));
  }
  packets.clear();
}

// The audio of a recorded publish session under tests/data/rtmp.
inline AacStream fromCapture(const std::string& name) {
  const Bytes bytes = readFile(std::string(FEEDGATE_TESTDATA "/rtmp/") + name + ".bin");
  rtmp::ServerConn conn(std::make_unique<rtmp::MemoryTransport>(bytes));
  AacStream s;
  if (!conn.prepare(base::Clock::now() + std::chrono::seconds(15))) return s;
  std::vector<rtmp::MediaPacket> packets;
  for (auto p = conn.readPacket(); p; p = conn.readPacket()) packets.push_back(std::move(*p));
  collect(packets, s);
  return s;
}

// The audio of an FLV file under tests/data/audio.
inline AacStream fromFlv(const std::string& name) {
  auto packets = rtmp::readFlvFile(std::string(FEEDGATE_TESTDATA "/audio/") + name);
  AacStream s;
  collect(packets, s);
  return s;
}

}  // namespace audio::testing
