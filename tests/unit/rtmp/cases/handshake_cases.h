#pragma once
// Named C0+C1 cases for the server handshake (tests and fuzz seeds).

#include <ostream>
#include <string>
#include <vector>

#include "cases/bytes.h"

namespace rtmp::testing {

struct HandshakeCase {
  std::string name;
  Bytes c0c1;
  std::string error;    // empty: a reply is expected
  bool digest;          // the client's digest is found
};

inline void PrintTo(const HandshakeCase& c, std::ostream* os) { *os << c.name; }

inline std::vector<HandshakeCase> handshakeCases(const Bytes& ffmpegCapture) {
  Bytes plainC1 = cat({hex("03 00000000 00000000"), Bytes(1528, 0)});
  for (std::size_t i = 9; i < plainC1.size(); ++i) plainC1[i] = static_cast<std::uint8_t>(i * 7);
  std::vector<HandshakeCase> cases = {
      {"plain_version_zero", plainC1, "", false},
      {"version_6", cat({hex("06"), Bytes(plainC1.begin() + 1, plainC1.end())}), "VersionInvalid(6)", false},
      {"version_255", cat({hex("ff"), Bytes(plainC1.begin() + 1, plainC1.end())}), "VersionInvalid(255)", false},
  };
  if (ffmpegCapture.size() >= 1537)
    cases.push_back({"ffmpeg_digest", Bytes(ffmpegCapture.begin(), ffmpegCapture.begin() + 1537), "", true});
  return cases;
}

}  // namespace rtmp::testing
