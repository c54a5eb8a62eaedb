#pragma once
// The SRT streamid a caller sends in its handshake, read for the stream key.

#include <string>
#include <string_view>

namespace srtserver {

struct StreamId {
  // The stream key the caller offers: the whole streamid, or the value of r=
  // in the "#!::" form (empty when that form has no r=).
  std::string key;
  // False when the "#!::" form asks for anything but m=publish (m absent: publish).
  bool publishes = true;
};

// "KEY", or "#!::r=KEY,m=publish" with its keys in any order; the other keys
// of that form (u=, h=, s=, t=) are ignored.
StreamId parseStreamId(std::string_view text);

}  // namespace srtserver
