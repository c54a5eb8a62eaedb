/*
 * Decodes AMF3 bytes into AmfValue trees. A Decoder joins a borrowed cursor with tables of the
 * strings and traits read so far; value() dispatches on the marker, and array() and object() call
 * back into it for their contents. Later bytes name table entries by index, so values must be
 * decoded in stream order with one Decoder for as long as those indexes are meant to hold.
 * decodeAmf3 keeps one for the whole body, while decodeAmf3Value starts with empty tables on each
 * call.
 */
#include "rtmp/amf3.h"

#include "rtmp/amf_reader.h"

namespace rtmp {

namespace {

enum Marker : std::uint8_t {
  kUndefined = 0x00,
  kNull = 0x01,
  kFalse = 0x02,
  kTrue = 0x03,
  kInteger = 0x04,
  kDouble = 0x05,
  kString = 0x06,
  kXmlDoc = 0x07,
  kDate = 0x08,
  kArray = 0x09,
  kObject = 0x0A,
  kXml = 0x0B,
  kByteArray = 0x0C,
};

// Strings materialised through references count against this budget, so a
// reference cannot multiply the input.
constexpr std::size_t kMaxTextBytes = 8 * 1024 * 1024;

tl::unexpected<base::Error> truncated() { return base::fail("Amf3Truncated"); }

// The shape shared by objects of one class. The `sealed` names are sent once, and each object then
// sends only their values in the same order; `dynamic` means that key and value pairs follow
// those.
struct Traits {
  std::string className;
  bool dynamic = false;
  std::vector<std::string> sealed;
};

class Decoder {
 public:
  explicit Decoder(amf::Cursor& c) : c_(c) {}

  base::Result<AmfValue> value() {
    // Depth and count live in the cursor, so levels already opened by the AMF0 decoder count here
    // too.
    amf::DepthGuard guard(c_);
    if (guard.tooDeep()) return base::fail("AmfNestingTooDeep");
    if (auto st = c_.countValue(); !st) return tl::unexpected(st.error());
    if (!c_.has(1)) return truncated();
    std::uint8_t marker = c_.data[c_.pos++];
    switch (marker) {
      case kUndefined:
        return AmfValue::undefined();
      case kNull:
        return AmfValue::null();
      case kFalse:
      case kTrue:
        return AmfValue::ofBool(marker == kTrue);
      case kInteger: {
        auto u = u29();
        if (!u) return tl::unexpected(u.error());
        // Bit 28 is the sign of a 29-bit integer; setting the three bits above it extends the sign
        // to 32 bits. 0x1FFFFFFF becomes 0xFFFFFFFF, which is -1, and 0x0FFFFFFF stays the largest
        // positive value.
        std::int32_t i = (*u & 0x10000000u) ? static_cast<std::int32_t>(*u | 0xE0000000u) : static_cast<std::int32_t>(*u);
        return AmfValue::num(i);
      }
      case kDouble:
        if (!c_.has(8)) return truncated();
        c_.pos += 8;
        return AmfValue::num(amf::readDouble(c_.here() - 8));
      case kString: {
        auto s = string();
        if (!s) return tl::unexpected(s.error());
        return AmfValue::str(std::move(*s));
      }
      case kXmlDoc:
      case kXml:
      case kByteArray: {
        auto bytes = inlineBytes();
        if (!bytes) return tl::unexpected(bytes.error());
        AmfValue v = AmfValue::ofType(marker == kByteArray ? AmfValue::Type::ByteArray : AmfValue::Type::XmlDocument);
        v.text = std::move(*bytes);
        return v;
      }
      case kDate: {
        auto u = u29();
        if (!u) return tl::unexpected(u.error());
        if ((*u & 1) == 0) return base::fail("Amf3ReferenceUnsupported");
        if (!c_.has(8)) return truncated();
        AmfValue v = AmfValue::ofType(AmfValue::Type::Date);
        v.number = amf::readDouble(c_.here());
        c_.pos += 8;
        return v;
      }
      case kArray:
        return array();
      case kObject:
        return object();
      default:
        return base::failf("Amf3MarkerInvalid(%d)", int{marker});
    }
  }

 private:
  // Reads a variable-length integer of 1 to 4 bytes. The first three give 7 bits each, with the
  // top bit saying that more follow; a fourth gives all 8, so 3 * 7 + 8 = 29 bits. For example, 81
  // 00 gives (1 << 7) | 0 = 128.
  base::Result<std::uint32_t> u29() {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      if (!c_.has(1)) return truncated();
      std::uint8_t b = c_.data[c_.pos++];
      if (i == 3) return (v << 8) | b;
      v = (v << 7) | (b & 0x7F);
      if ((b & 0x80) == 0) return v;
    }
    return v;
  }

  // Charges `n` bytes to a total that is never reset within one Decoder. Callers charge before
  // copying, so the copy that would pass the limit is not made.
  base::Status spend(std::size_t n) {
    textBytes_ += n;
    if (textBytes_ > kMaxTextBytes) return base::fail("AmfTooManyValues");
    return base::ok();
  }

  // The low bit tells the two forms apart: 7 is an inline string of 7 >> 1 = 3 bytes, and 2 refers
  // to table entry 1. Inline text is not charged to the budget, since the input already holds its
  // bytes.
  base::Result<std::string> string() {
    auto u = u29();
    if (!u) return tl::unexpected(u.error());
    if ((*u & 1) == 0) {
      std::uint32_t index = *u >> 1;
      if (index >= strings_.size()) return base::fail("Amf3ReferenceInvalid");
      if (auto st = spend(strings_[index].size()); !st) return tl::unexpected(st.error());
      return strings_[index];
    }
    std::size_t len = *u >> 1;
    if (!c_.has(len)) return truncated();
    std::string s(reinterpret_cast<const char*>(c_.here()), len);
    c_.pos += len;
    // The empty string takes no table entry; adding it would shift the index of every string after
    // it.
    if (!s.empty()) strings_.push_back(s);
    return s;
  }

  // Unlike string(), this neither reads nor extends the string table, so XML and byte arrays leave
  // later string indexes unchanged.
  base::Result<std::string> inlineBytes() {
    auto u = u29();
    if (!u) return tl::unexpected(u.error());
    if ((*u & 1) == 0) return base::fail("Amf3ReferenceUnsupported");
    std::size_t len = *u >> 1;
    if (!c_.has(len)) return truncated();
    std::string s(reinterpret_cast<const char*>(c_.here()), len);
    c_.pos += len;
    return s;
  }

  base::Result<AmfValue> array() {
    auto u = u29();
    if (!u) return tl::unexpected(u.error());
    if ((*u & 1) == 0) return base::fail("Amf3ReferenceUnsupported");
    // The dense count comes first, but its items follow the keyed part, which ends at an empty
    // key.
    std::uint32_t dense = *u >> 1;
    AmfValue v = AmfValue::ofType(AmfValue::Type::StrictArray);
    for (;;) {
      auto key = string();
      if (!key) return tl::unexpected(key.error());
      if (key->empty()) break;
      auto item = value();
      if (!item) return item;
      v.type = AmfValue::Type::EcmaArray;
      v.set(std::move(*key), std::move(*item));
    }
    // Each item needs at least its marker byte, so a count above the bytes left cannot be met.
    if (dense > c_.left()) return truncated();
    for (std::uint32_t i = 0; i < dense; ++i) {
      auto item = value();
      if (!item) return item;
      // Once a keyed entry has made this an ECMA array, dense items need keys as well: key "a"
      // followed by two dense items gives "a", "0", "1".
      if (v.type == AmfValue::Type::EcmaArray)
        v.set(std::to_string(i), std::move(*item));
      else
        v.items.push_back(std::move(*item));
    }
    return v;
  }

  base::Result<AmfValue> object() {
    auto u = u29();
    if (!u) return tl::unexpected(u.error());
    if ((*u & 1) == 0) return base::fail("Amf3ReferenceUnsupported");
    const Traits* traits = nullptr;
    // The low bits are flags: 1 for an inline object, 2 for inline traits, 4 for externalizable, 8
    // for dynamic, with the sealed count above them. 0x2B means inline traits, dynamic, with 2
    // sealed names; 0x05 refers to traits entry 1.
    if ((*u & 2) == 0) {
      std::uint32_t index = *u >> 2;
      if (index >= traits_.size()) return base::fail("Amf3ReferenceInvalid");
      traits = &traits_[index];
      std::size_t cost = 0;
      // Reusing traits copies their sealed names into another object for a few input bytes, so the
      // names are charged. The extra 1 makes empty names cost something too: "x" and "id" cost 2 +
      // 3 = 5.
      for (const auto& k : traits->sealed) cost += k.size() + 1;
      if (auto st = spend(cost); !st) return tl::unexpected(st.error());
    } else if (*u & 4) {
      return base::fail("Amf3ReferenceUnsupported");  // externalizable: opaque to us
    } else {
      Traits t;
      t.dynamic = (*u & 8) != 0;
      std::uint32_t count = *u >> 4;
      auto name = string();
      if (!name) return tl::unexpected(name.error());
      t.className = std::move(*name);
      if (count > c_.left()) return truncated();
      for (std::uint32_t i = 0; i < count; ++i) {
        auto key = string();
        if (!key) return tl::unexpected(key.error());
        t.sealed.push_back(std::move(*key));
      }
      traits_.push_back(std::move(t));
      traits = &traits_.back();
    }
    // Copy out what we need: nested objects may add traits and move the table.
    AmfValue v = AmfValue::ofType(AmfValue::Type::Object);
    v.text = traits->className;
    std::vector<std::string> sealed = traits->sealed;
    bool dynamic = traits->dynamic;
    // Sealed values arrive without keys, so their order alone ties them to the names.
    for (auto& key : sealed) {
      auto item = value();
      if (!item) return item;
      v.set(std::move(key), std::move(*item));
    }
    while (dynamic) {
      auto key = string();
      if (!key) return tl::unexpected(key.error());
      if (key->empty()) break;
      auto item = value();
      if (!item) return item;
      v.set(std::move(*key), std::move(*item));
    }
    return v;
  }

  amf::Cursor& c_;
  std::vector<std::string> strings_;
  std::vector<Traits> traits_;
  std::size_t textBytes_ = 0;
};

}  // namespace

namespace amf {
base::Result<AmfValue> decodeAmf3Value(Cursor& c) {
  Decoder d(c);
  return d.value();
}
}  // namespace amf

base::Result<std::vector<AmfValue>> decodeAmf3(std::span<const std::uint8_t> body) {
  amf::Cursor c{body};
  // A failure in any value discards the whole list, and an empty body gives an empty one.
  Decoder d(c);  // reference tables span the whole message
  std::vector<AmfValue> out;
  while (c.left() > 0) {
    auto v = d.value();
    if (!v) return tl::unexpected(v.error());
    out.push_back(std::move(*v));
  }
  return out;
}

}  // namespace rtmp
