// Fuzzes the reader of received Tarn texts. Every input must either fail
// with one of the three failures or decode into a message that writes and
// reads back to the same text.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "tarnlink/tarn_messages.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto msg = tarnlink::readMsg(text);
  if (!msg) {
    if (msg.error().kind == tarnlink::ReadFailureKind::BodyUnreadable && !msg.error().detail.empty())
      __builtin_trap();
    return 0;
  }
  auto written = tarnlink::writeMsg(**msg);
  if (!written) __builtin_trap();
  auto again = tarnlink::readMsg(*written);
  if (!again) __builtin_trap();
  auto rewritten = tarnlink::writeMsg(**again);
  if (!rewritten || *rewritten != *written) __builtin_trap();
  return 0;
}
