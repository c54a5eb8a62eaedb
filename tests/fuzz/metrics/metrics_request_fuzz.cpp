// What one connection sends to the metrics endpoint: answered as the server
// does, all at once and in pieces of the size the first byte picks, as reads
// hand them over. Both must give the same answers, and what is held back
// while reading stays under the header limit. A malformed request can be
// found out sooner when more of it is at hand (Beast waits for the end of a
// header it has once seen incomplete), so the pieces may still be reading
// where the whole was closed, not the other way round.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "metrics/request_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::size_t piece = std::size_t{data[0]} * 37 + 1;  // 1 to 9,436 bytes
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  metrics::Counters counters;
  const auto whole = metrics::exchange(input, counters);

  metrics::RequestReader reader(counters);
  std::string pending;
  std::size_t offered = 0, answered = 0;
  bool closed = false;
  while (!closed) {
    auto step = reader.take(pending);
    if (step.used > pending.size()) __builtin_trap();
    pending.erase(0, step.used);
    if (step.next == metrics::RequestReader::Next::Read) {
      if (pending.size() >= metrics::kMaxRequestHeader) __builtin_trap();
      if (offered == input.size()) break;
      const auto more = input.substr(offered, piece);
      pending.append(more);
      offered += more.size();
      continue;
    }
    if (step.next == metrics::RequestReader::Next::Respond) {
      if (answered >= whole.responses.size() || step.response != whole.responses[answered]) __builtin_trap();
      if (step.response.rfind("HTTP/1.", 0) != 0) __builtin_trap();
      ++answered;
    }
    closed = step.next == metrics::RequestReader::Next::Close || step.closeAfter;
  }
  if (answered != whole.responses.size() || (closed && !whole.closed)) __builtin_trap();
  return 0;
}
