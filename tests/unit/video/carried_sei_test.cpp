#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "video/carried_sei.h"

namespace video {
namespace {

TEST(CarriedSei, UserDataTravelsCodingSeiDoesNot) {
  struct Case {
    std::vector<std::uint8_t> nal;
    bool carried;
  };
  const Case cases[] = {
      {{0x06, 0x05, 0x10, 0xAA}, true},        // user data unregistered
      {{0x06, 0x04, 0x08, 0xB5}, true},        // registered (T.35: captions)
      {{0x06, 0x00, 0x01, 0x80}, false},       // buffering period
      {{0x06, 0x01, 0x01, 0x80}, false},       // picture timing
      {{0x06, 0x06, 0x01, 0x80}, false},       // recovery point
      {{0x06, 0xFF, 0x06, 0x01}, false},       // type 255 + 6 = 261
      {{0x06, 0xFF}, false},                   // ends inside the type
      {{0x06}, false},
      {{0x65, 0x05, 0x10}, false},             // an IDR slice, not an SEI
      {{0x26, 0x05}, true},                    // NRI bits do not matter
  };
  for (const auto& c : cases) EXPECT_EQ(isCarriedSei(c.nal), c.carried) << int(c.nal[0]) << " " << c.nal.size();
}

}  // namespace
}  // namespace video
