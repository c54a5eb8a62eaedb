// Writes the byte-case tables and pieces of the recorded sessions into the
// fuzz targets' seed corpora: seed_corpus TESTDATA_DIR CORPUS_DIR.
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

#include "cases/amf_cases.h"
#include "cases/chunk_cases.h"
#include "cases/flv_cases.h"
#include "cases/handshake_cases.h"
#include "rtmp/buffered_reader.h"
#include "rtmp/chunk_reader.h"
#include "rtmp/control_message.h"
#include "rtmp/memory_transport.h"

namespace fs = std::filesystem;
using namespace rtmp::testing;

namespace {

// Caps the whole file as written, including any type, timestamp or selector bytes put in front of
// a body.
constexpr std::size_t kMaxSeed = 8192;

Bytes be32(std::uint32_t v) {
  return {std::uint8_t(v >> 24), std::uint8_t(v >> 16), std::uint8_t(v >> 8), std::uint8_t(v)};
}

void write(const fs::path& dir, const std::string& name, const Bytes& bytes) {
  // A larger seed is dropped whole, not cut; one of exactly 8192 bytes is still written.
  if (bytes.size() > kMaxSeed) return;  // keep the corpus small
  fs::create_directories(dir);
  std::ofstream(dir / name, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: seed_corpus TESTDATA_DIR CORPUS_DIR\n";
    return 2;
  }
  fs::path data = argv[1], corpus = argv[2];
  const char* captures[] = {"obs", "ffmpeg", "ffmpeg-bframes", "gst-rtmp2sink", "gst-rtmpsink"};

  for (const auto& c : chunkCases()) write(corpus / "rtmp_chunk_reader", "case_" + c.name, c.bytes);
  // Laid out as the flv_tag target reads it: type byte, four timestamp bytes, body. 500 becomes 00
  // 00 01 F4.
  for (const auto& c : flvTagCases()) write(corpus / "rtmp_flv_tag", "case_" + c.name, cat({Bytes{c.type}, be32(500), c.body}));
  // The leading byte picks the decoder in the amf target: 00 is even and selects AMF0, 01 below is
  // odd and selects AMF3.
  for (const auto& c : amf0Cases()) write(corpus / "rtmp_amf", "amf0_" + c.name, cat({hex("00"), c.bytes}));
  for (const auto& c : amf3Cases()) write(corpus / "rtmp_amf", "amf3_" + c.name, cat({hex("01"), c.bytes}));
  Bytes ffmpeg = readFile(data / "rtmp/ffmpeg.bin");
  // The 1536 zero bytes take the place of C2, which has that fixed length in the RTMP handshake.
  for (const auto& c : handshakeCases(ffmpeg))
    write(corpus / "rtmp_handshake", "case_" + c.name, cat({c.c0c1, Bytes(1536, 0)}));

  for (const char* name : captures) {
    Bytes all = readFile(data / "rtmp" / (std::string(name) + ".bin"));
    // 3073 is C0, C1 and C2 (1 + 1536 + 1536). With at least 11,265 bytes present, each of the
    // slices below stays inside the capture.
    if (all.size() < 3073 + kMaxSeed) continue;
    write(corpus / "rtmp_handshake", name, Bytes(all.begin(), all.begin() + 3073));
    write(corpus / "rtmp_server_conn", name, Bytes(all.begin(), all.begin() + kMaxSeed));
    write(corpus / "rtmp_chunk_reader", name, Bytes(all.begin() + 3073, all.begin() + 3073 + kMaxSeed));
    // Command and script-data bodies as AMF seeds.
    rtmp::MemoryTransport t{std::span(all).subspan(3073)};
    rtmp::BufferedReader r(t);
    rtmp::ChunkReader chunks(r);
    int n = 0, flvSeeds = 0, aggregated = 0;
    Bytes aggregate;
    for (int i = 0; i < 400; ++i) {
      auto m = chunks.readMessage();
      if (!m) break;
      // The new size has to be set before the next readMessage, since the sender's later chunks
      // are already cut to it; otherwise payload bytes would be read as chunk headers.
      if (m->type == rtmp::kSetChunkSize) chunks.setChunkSize(*rtmp::decodeU32Body(m->payload.span()));
      Bytes body(m->payload.data(), m->payload.data() + m->payload.size());
      if (m->type == rtmp::kCommandAmf0 || m->type == rtmp::kDataAmf0)
        write(corpus / "rtmp_amf", std::string(name) + "_" + std::to_string(n++), cat({hex("00"), body}));
      // Media and script-data bodies as FLV tag seeds (type, timestamp, body),
      // and the first few of them again wrapped in one aggregate message.
      bool media = m->type == rtmp::kAudio || m->type == rtmp::kVideo || m->type == rtmp::kDataAmf0 ||
                   m->type == rtmp::kDataAmf3 || m->type == rtmp::kAggregate;
      // The count goes up even when write drops an oversized body, so file numbers may have gaps.
      if (media && flvSeeds < 12) {
        write(corpus / "rtmp_flv_tag", std::string(name) + "_" + std::to_string(flvSeeds++),
              cat({Bytes{m->type}, be32(m->timestamp), body}));
      }
      if (media && m->type != rtmp::kAggregate && aggregated < 4 && aggregate.size() + body.size() < kMaxSeed) {
        std::uint32_t ts = m->timestamp;
        Bytes size3 = be32(static_cast<std::uint32_t>(body.size()));
        // An FLV tag: 11-byte header, body, then the tag's size. The timestamp's low 24 bits come
        // first and its top byte after them, then a zero stream id. A 300-byte body gives size 00
        // 01 2C and trailer 311, or 00 00 01 37.
        aggregate = cat({aggregate, Bytes{m->type, size3[1], size3[2], size3[3]},
                         Bytes{std::uint8_t(ts >> 16), std::uint8_t(ts >> 8), std::uint8_t(ts), std::uint8_t(ts >> 24)},
                         Bytes{0, 0, 0}, body, be32(static_cast<std::uint32_t>(body.size() + 11))});
        ++aggregated;
      }
    }
    if (!aggregate.empty())
      write(corpus / "rtmp_flv_tag", std::string(name) + "_aggregate", cat({Bytes{rtmp::kAggregate}, be32(1000), aggregate}));
  }
  return 0;
}
