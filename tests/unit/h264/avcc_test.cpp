/*
 * Checks the splitting of length-prefixed units for prefixes of one, two and four bytes, including
 * the errors for malformed input. The results are views that share ownership of the packet's
 * buffer, so the tests compare addresses and owners as well as sizes, and then let the caller's
 * handle go.
 */
#include "h264/avcc.h"

#include <gtest/gtest.h>

#include <string>

#include "test_bytes.h"

using h264test::Bytes;

namespace {

// A case expects either unitSizes or error; an empty error string marks one that must split.
// Zero-length units are kept and counted.
struct SplitCase {
  std::string name;
  Bytes data;
  std::vector<std::size_t> unitSizes;  // when it splits
  std::string error;                   // when it fails
  std::size_t lengthSize = 4;
};

std::vector<SplitCase> splitCases() {
  return {
      {"one unit", {0, 0, 0, 2, 0x65, 0x88}, {2}, ""},
      {"two units", {0, 0, 0, 1, 0x09, 0, 0, 0, 3, 0x41, 1, 2}, {1, 3}, ""},
      {"zero length unit", {0, 0, 0, 0, 0, 0, 0, 1, 0x41}, {0, 1}, ""},
      {"only a zero length", {0, 0, 0, 0}, {0}, ""},
      {"empty", {}, {}, "no NALUs decoded"},
      {"three bytes", {0, 0, 1}, {}, "invalid length"},
      {"length past the end", {0, 0, 0, 5, 1, 2, 3, 4}, {}, "invalid length"},
      {"huge length", {0xFF, 0xFF, 0xFF, 0xFF, 1}, {}, "invalid length"},
      {"trailing partial length", {0, 0, 0, 1, 0x41, 0, 0}, {}, "invalid length"},
      // Records may set shorter lengths (HEVC's often do not, but may).
      {"two-byte lengths", {0, 2, 0x26, 0x01, 0, 1, 0x02}, {2, 1}, "", 2},
      {"one-byte lengths", {2, 0x26, 0x01, 0, 1, 0x02}, {2, 0, 1}, "", 1},
      {"two-byte length past the end", {0, 3, 0x26, 0x01}, {}, "invalid length", 2},
      {"one byte for a two-byte length", {0, 1, 0x26, 0}, {}, "invalid length", 2},
  };
}

}  // namespace

TEST(SplitAvcc, Cases) {
  for (const auto& c : splitCases()) {
    SCOPED_TRACE(c.name);
    base::SharedBytes data(c.data);
    auto units = h264::splitLengthPrefixed(data, c.lengthSize);
    // The four-byte shorthand must succeed or fail exactly as the general function does with a
    // length size of 4.
    if (c.lengthSize == 4) {
      auto avcc = h264::splitAvcc(data);
      EXPECT_EQ(avcc.has_value(), units.has_value());
    }
    if (!c.error.empty()) {
      ASSERT_FALSE(units);
      EXPECT_EQ(units.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(units) << units.error().message();
    ASSERT_EQ(units->size(), c.unitSizes.size());
    // Walks the offsets the units should start at. For "two units": 0 + 4 = 4 for the first, then
    // 4 + 1 + 4 = 9 for the second, which ends at 12, the end of the data.
    std::size_t at = 0;
    for (std::size_t i = 0; i < units->size(); ++i) {
      at += c.lengthSize;
      EXPECT_EQ((*units)[i].size(), c.unitSizes[i]);
      // A view into the packet's bytes, not a copy.
      EXPECT_EQ((*units)[i].data(), data.data() + at);
      EXPECT_EQ((*units)[i].owner(), data.owner());
      at += c.unitSizes[i];
    }
  }
}

TEST(SplitAvcc, UnitsOutliveTheCallersHandle) {
  const Bytes expected = {0x65, 1, 2, 3};
  std::vector<base::SharedBytes> units;
  {
    Bytes raw = {0, 0, 0, 4};
    raw.insert(raw.end(), expected.begin(), expected.end());
    // The temporary handle dies at the end of this statement, so from here on the buffer lives
    // only through the ownership held by the units.
    units = *h264::splitAvcc(base::SharedBytes(std::move(raw)));
  }
  ASSERT_EQ(units.size(), 1u);
  EXPECT_EQ(Bytes(units[0].data(), units[0].data() + units[0].size()), expected);
}
