// Chunk reader parse rate over a recorded 8 Mbit/s publish, re-chunked at 4096
// and at 128 bytes, from bytes to media packets; with allocations per message.
//
// The stream is an FLV recorded by ffmpeg at build time (see CMakeLists.txt);
// its tags are written as RTMP messages with the given chunk size.

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <new>
#include <vector>

#include "rtmp/buffered_reader.h"
#include "rtmp/buffered_writer.h"
#include "rtmp/chunk_writer.h"
#include "rtmp/control_message.h"
#include "rtmp/flv_tag.h"
#include "rtmp/memory_transport.h"
#include "rtmp/message_channel.h"
#include "rtmp/wire.h"

// Counting allocator for the allocations-per-message figure.
static std::atomic<std::size_t> gAllocations{0};
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
// Replaces the global allocator for the whole program, so library code is counted too; callers
// take differences of the counter. malloc(0) may return null, which would look like exhaustion
// here, so a zero size asks for one byte.
void* operator new(std::size_t n) {
  gAllocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace {

using Bytes = std::vector<std::uint8_t>;

struct Tag {
  std::uint8_t type;
  std::uint32_t ts;
  Bytes body;
};

// Collects complete tags only: a tag cut off at the end of the file stops the loop. An unreadable
// or too short file gives an empty vector, which BM_ChunkReader reports as an error.
std::vector<Tag> readFlv(const char* path) {
  std::ifstream f(path, std::ios::binary);
  Bytes all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  std::vector<Tag> tags;
  if (all.size() < 13) return tags;
  // Bytes 5 to 8 hold the header's length; with the usual 9, the first tag starts at 9 + 4 = 13.
  std::size_t pos = rtmp::wire::u32be(all.data() + 5) + 4;  // header, first back-pointer
  while (pos + 11 <= all.size()) {
    const std::uint8_t* h = all.data() + pos;
    std::size_t size = rtmp::wire::u24be(h + 1);
    if (pos + 11 + size + 4 > all.size()) break;
    // The timestamp's top byte comes after its low 24 bits: 00 00 01 followed by 01 gives
    // 0x01000001 ms.
    tags.push_back({static_cast<std::uint8_t>(h[0] & 0x1F), rtmp::wire::u24be(h + 4) | (std::uint32_t{h[7]} << 24),
                    Bytes(h + 11, h + 11 + size)});
    pos += 11 + size + 4;
  }
  return tags;
}

struct Stream {
  Bytes bytes;
  std::size_t messages = 0;
  double seconds = 0;
};

// The file is read once and its tags are shared by both chunk sizes.
Stream chunked(std::uint32_t chunkSize) {
  static const std::vector<Tag> tags = readFlv(FEEDGATE_BENCH_FLV);
  Stream s;
  rtmp::MemoryTransport t{std::span<const std::uint8_t>()};
  rtmp::BufferedWriter w(t);
  rtmp::ChunkWriter c(w);
  (void)c.writeMessage(2, rtmp::kSetChunkSize, 0, 0, rtmp::encodeU32Body(chunkSize));
  // Switched only after the announcement is written, since a reader must learn the new size before
  // chunks of that size arrive.
  c.setChunkSize(chunkSize);
  for (const auto& tag : tags) {
    std::uint32_t csid = tag.type == rtmp::kVideo ? 6 : 4;
    (void)c.writeMessage(csid, tag.type, 1, tag.ts, tag.body);
    ++s.messages;
    s.seconds = tag.ts / 1000.0;
  }
  (void)w.flush();
  s.bytes = t.takeOutput();
  return s;
}

// Each pass builds a new channel, because the chunk size learned from the stream is connection
// state and must start from the default again.
std::size_t readAll(const Bytes& bytes, std::vector<rtmp::MediaPacket>& packets) {
  rtmp::MemoryTransport t(bytes);
  rtmp::BufferedReader r(t);
  rtmp::BufferedWriter w(t);
  rtmp::MessageChannel ch(r, w);
  std::size_t n = 0;
  for (;;) {
    auto m = ch.readMessage();
    if (!m) break;
    // Clearing keeps the capacity, so the vector's storage is reused from message to message.
    packets.clear();
    rtmp::appendMediaPackets(*m, packets);
    benchmark::DoNotOptimize(packets.data());
    ++n;
  }
  return n;
}

void BM_ChunkReader(benchmark::State& state) {
  const Stream s = chunked(static_cast<std::uint32_t>(state.range(0)));
  if (s.messages == 0) {
    state.SkipWithError("no recorded stream");
    return;
  }
  std::vector<rtmp::MediaPacket> packets;
  packets.reserve(16);
  std::size_t allocations = 0, messages = 0;
  for (auto _ : state) {
    // Sampled around readAll alone, so the benchmark loop's own allocations stay out; the setup of
    // the reader and channel is included.
    std::size_t before = gAllocations.load(std::memory_order_relaxed);
    messages += readAll(s.bytes, packets);
    allocations += gAllocations.load(std::memory_order_relaxed) - before;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * s.bytes.size()));
  state.counters["MB_per_s"] = benchmark::Counter(static_cast<double>(state.iterations() * s.bytes.size()) / 1e6,
                                                 benchmark::Counter::kIsRate);
  state.counters["msgs_per_pass"] = static_cast<double>(s.messages);
  state.counters["stream_MB"] = static_cast<double>(s.bytes.size()) / 1e6;
  state.counters["allocs_per_msg"] = static_cast<double>(allocations) / static_cast<double>(messages);
  // Chunk headers count as well: 10,000,000 bytes over 10 s give 8 Mbit/s, and smaller chunks
  // raise the figure.
  state.counters["stream_Mbit_s"] = s.bytes.size() * 8 / s.seconds / 1e6;
}

BENCHMARK(BM_ChunkReader)->Arg(4096)->Arg(128)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
