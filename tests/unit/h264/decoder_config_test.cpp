/*
 * Checks both directions between an H.264 decoder configuration record and parameter sets: reading
 * a record into the cache, and building a record from sets. The cache holds one SPS and one PPS,
 * those with id 0, and the key frame test shows them being put in front of a frame's units.
 * Reading is all or nothing: a truncated record leaves the cache untouched, while a well-formed
 * record with unusable sets still succeeds.
 */
#include "h264/decoder_config.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "h264/param_set_cache.h"
#include "test_bytes.h"

using namespace h264test;

namespace {

// readFixture returns an empty vector when the file can't be opened, so the tests using this need
// the test data directory in place.
const Bytes kHighSps = readFixture("high.sps");  // x264, seq_parameter_set_id 0
const Bytes kSps0 = baselineSps(0);
// Same id as kSps0 but another picture size, so the bytes show which of the two was stored.
const Bytes kSps0b = baselineSps(0, 40, 30);
const Bytes kSps1 = baselineSps(1);
const Bytes kPps0 = pps(0, 0);
const Bytes kPps1 = pps(1, 0);
const Bytes kPriorSps = baselineSps(0, 80, 45);
// Id 0 like kPps0, but it refers to SPS 2. The differing bytes tell a kept entry from a replaced
// one.
const Bytes kPriorPps = pps(0, 2);

// The expected sps and pps are the cache contents after the update; nullopt means the slot must be
// empty.
struct UpdateCase {
  std::string name;
  Bytes record;
  bool primed;  // the cache already holds kPriorSps / kPriorPps
  std::optional<Bytes> sps, pps;
};

std::vector<UpdateCase> updateCases() {
  Bytes trailing = decoderConfig({kSps0}, {kPps0});
  trailing.insert(trailing.end(), {0xFD, 0xF8, 0xF8, 0x00});  // high-profile chroma fields
  Bytes cut = kHighSps;
  cut.resize(12);  // ends inside the SPS, well before the VUI timing
  // Three outcomes are told apart for each kind of set. A readable set with id 0 replaces the
  // slot, readable sets with only other ids clear it, and no readable set at all keeps what was
  // there. So a record with just SPS 1 empties a primed SPS slot, while one with no SPS leaves
  // kPriorSps.
  return {
      {"x264 SPS and PPS 0 fill both", decoderConfig({kHighSps}, {kPps0}), false, kHighSps, kPps0},
      {"only an SPS with id 1 leaves the SPS absent", decoderConfig({kSps1}, {kPps0}), false,
       std::nullopt, kPps0},
      {"only an SPS with id 1 clears a cached SPS", decoderConfig({kSps1}, {}), true, std::nullopt,
       kPriorPps},
      {"no SPS keeps the cached one", decoderConfig({}, {kPps1}), true, kPriorSps, std::nullopt},
      {"sorted by own NAL type", decoderConfig({kPps0}, {kSps0}), false, kSps0, kPps0},
      {"later SPS with the same id wins", decoderConfig({kSps0, kSps1, kSps0b}, {}), false, kSps0b,
       std::nullopt},
      {"id 0 is picked among several", decoderConfig({kSps1, kSps0}, {kPps1, kPps0}), false, kSps0,
       kPps0},
      {"unreadable SPS is left out", decoderConfig({cut}, {kPps0}), true, kPriorSps, kPps0},
      {"unreadable PPS is left out", decoderConfig({kSps0}, {{0x68}, {0x68, 0x00}}), true, kSps0,
       kPriorPps},
      {"other NAL types are left out", decoderConfig({{0x06, 0x05, 0x01}}, {{0x65, 0x88}}), true,
       kPriorSps, kPriorPps},
      {"empty parameter sets are left out", decoderConfig({{}}, {{}}), true, kPriorSps, kPriorPps},
      {"bytes after the last PPS are ignored", trailing, false, kSps0, kPps0},
  };
}

h264::ParamSetCache primedCache() {
  return {base::SharedBytes(kPriorSps), base::SharedBytes(kPriorPps)};
}

// Maps an empty slot to nullopt, so that "absent" compares directly with the expectation.
std::optional<Bytes> entry(const base::SharedBytes& b) {
  if (b.empty()) return std::nullopt;
  return bytesOf(b);
}

}  // namespace

TEST(DecoderConfig, UpdatesTheCache) {
  for (const auto& c : updateCases()) {
    SCOPED_TRACE(c.name);
    h264::ParamSetCache cache = c.primed ? primedCache() : h264::ParamSetCache{};
    auto st = h264::updateFromDecoderConfig(c.record, cache);
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_EQ(entry(cache.sps), c.sps);
    EXPECT_EQ(entry(cache.pps), c.pps);
    // Stored entries are copies that outlive the record.
    const auto* begin = c.record.data();
    const auto* end = begin + c.record.size();
    // The pointer check catches a cache entry that is merely a view into the record; such an entry
    // would dangle once the record is freed.
    auto inRecord = [&](const base::SharedBytes& b) { return b.data() >= begin && b.data() < end; };
    EXPECT_FALSE(!cache.sps.empty() && inRecord(cache.sps));
    EXPECT_FALSE(!cache.pps.empty() && inRecord(cache.pps));
  }
}

TEST(DecoderConfig, ShortRecordFailsAtTheOffsetOfTheMissingField) {
  // The five bytes in front of the SPS count, so the count is at offset 5 and the first length at
  // offset 6.
  const Bytes header = {0x01, 0x64, 0x00, 0x1F, 0xFF};
  auto with = [&](Bytes tail) {
    Bytes r = header;
    r.insert(r.end(), tail.begin(), tail.end());
    return r;
  };
  // With no PPS the record ends in a count byte of 0; removing it makes the data stop right behind
  // the SPS.
  Bytes spsThenNothing = decoderConfig({kSps0}, {});
  spsThenNothing.pop_back();  // drop the PPS count
  Bytes ppsCut = decoderConfig({kSps0}, {kPps0});
  ppsCut.pop_back();
  struct Case {
    std::string name;
    Bytes record;
    std::string error;
  } cases[] = {
      {"empty", {}, "PIOFailed(5)"},
      {"header only", header, "PIOFailed(5)"},
      {"three bytes", {0x01, 0x64, 0x00}, "PIOFailed(5)"},
      {"SPS length missing", with({0xE1}), "PIOFailed(6)"},
      {"SPS length half there", with({0xE1, 0x00}), "PIOFailed(6)"},
      {"SPS bytes short", with({0xE1, 0x00, 0x14, 0x67, 0x42}), "PIOFailed(8)"},
      {"PPS count missing", with({0xE0}), "PIOFailed(6)"},
      {"PPS count missing after an SPS", spsThenNothing,
       "PIOFailed(" + std::to_string(8 + kSps0.size()) + ")"},
      {"PPS length missing", with({0xE0, 0x01}), "PIOFailed(7)"},
      {"PPS bytes short", ppsCut,
       "PIOFailed(" + std::to_string(8 + kSps0.size() + 1 + 2) + ")"},
      {"second SPS missing", with({0xE2, 0x00, 0x01, 0x67}), "PIOFailed(9)"},
  };
  // The number in the message is where the missing field starts, not where the data ends. With E1
  // 00 14 67 42 the count is at 5 and the length at 6 and 7, so the 20 announced bytes start at 8
  // and the error says 8, although two of them are there. With two SPSs announced and one
  // single-byte SPS present, the second length is due at 9.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    h264::ParamSetCache cache = primedCache();
    auto st = h264::updateFromDecoderConfig(c.record, cache);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.error);
    // A failed update leaves the cache as it was, even after a good SPS.
    EXPECT_EQ(bytesOf(cache.sps), kPriorSps);
    EXPECT_EQ(bytesOf(cache.pps), kPriorPps);
  }
}

TEST(ParamSetCache, KeyFrameGetsCachedSetsInFront) {
  const base::SharedBytes sps(kSps0), ppsUnit(kPps0);
  const base::SharedBytes idr(nal(0x65, 50)), sei(nal(0x06, 5));
  struct Case {
    std::string name;
    h264::ParamSetCache cache;
    std::vector<base::SharedBytes> units, expected;
  } cases[] = {
      {"both", {sps, ppsUnit}, {sei, idr}, {sps, ppsUnit, sei, idr}},
      {"nothing cached", {}, {idr}, {idr}},
      {"only PPS", {{}, ppsUnit}, {idr}, {ppsUnit, idr}},
      {"frame has its own sets", {sps, ppsUnit}, {sps, ppsUnit, idr}, {sps, ppsUnit, sps, ppsUnit, idr}},
  };
  // The order is SPS, PPS, then the frame's own units, and an empty cache slot adds nothing. Sets
  // already in the frame are not looked for, so they appear twice.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = h264::withParameterSets(c.units, c.cache);
    ASSERT_EQ(out.size(), c.expected.size());
    // Comparing addresses shows that the units are passed on without copying their bytes.
    for (std::size_t i = 0; i < out.size(); ++i) EXPECT_EQ(out[i].data(), c.expected[i].data());
  }
}

namespace {

using Sets = std::vector<std::span<const std::uint8_t>>;

}  // namespace

// The record built from x264's SPS carries its profile, flags and level, and
// reads back into the cache as the same parameter sets.
TEST(BuildDecoderConfig, ReadsBackAsTheSameParameterSets) {
  const Bytes record = *h264::buildDecoderConfig(Sets{kHighSps}, Sets{kPps0});
  ASSERT_GE(record.size(), 6u);
  // Profile, compatibility flags and level are bytes 1 to 3 of the SPS. 0xFF carries a length size
  // of 4 in its low two bits (stored as 3), and 0xE1 an SPS count of 1 in its low five bits.
  EXPECT_EQ(Bytes(record.begin(), record.begin() + 6),
            (Bytes{0x01, kHighSps[1], kHighSps[2], kHighSps[3], 0xFF, 0xE1}));
  h264::ParamSetCache cache;
  ASSERT_TRUE(h264::updateFromDecoderConfig(record, cache));
  EXPECT_EQ(bytesOf(cache.sps), kHighSps);
  EXPECT_EQ(bytesOf(cache.pps), kPps0);
}

TEST(BuildDecoderConfig, SeveralSetsKeepTheirOrder) {
  // The sets with id 1 come first on purpose: sorting by id would change the result.
  const Bytes record = *h264::buildDecoderConfig(Sets{kSps1, kSps0}, Sets{kPps1, kPps0});
  Bytes expected = decoderConfig({kSps1, kSps0}, {kPps1, kPps0});
  // The helper's header is fixed; the built one is the first SPS's.
  std::copy(kSps1.begin() + 1, kSps1.begin() + 4, expected.begin() + 1);
  EXPECT_EQ(record, expected);
}

TEST(BuildDecoderConfig, Refusals) {
  // 65536 bytes, one more than a 16-bit length field can express.
  const Bytes tooLarge = h264test::nal(0x67, 0x10000);
  // Ends before byte 3, the level that the record's header has to copy.
  const Bytes shortSps = {0x67, 0x42, 0x00};
  // The SPS count has five bits, so 31 is the most a record can hold. The vector must outlive
  // manySets, which only holds spans into it.
  const std::vector<Bytes> many(32, kSps0);
  Sets manySets(many.begin(), many.end());
  struct Case {
    std::string name;
    Sets sps, pps;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"no SPS", {}, {kPps0}, "no SPS"},
      {"no PPS", {kSps0}, {}, "no PPS"},
      {"short SPS", {shortSps}, {kPps0}, "SPS too short"},
      {"32 SPSs", manySets, {kPps0}, "too many parameter sets"},
      {"a set of 64 KiB", {kSps0}, {tooLarge}, "parameter set too large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto record = h264::buildDecoderConfig(c.sps, c.pps);
    ASSERT_FALSE(record);
    EXPECT_EQ(record.error().message(), c.error);
  }
}
