/*
 * Converts between AMF0 bytes and AmfValue trees. Decoding moves one cursor over the body:
 * decodeAmf0Value reads a marker byte, then its payload, and calls itself for strict array items
 * and, through readProperties, for the values of keyed containers. The cursor carries position,
 * depth and value count, so nested calls share the same limits. A value behind the AVM+ marker
 * goes to the AMF3 decoder on that same cursor. The first error ends decoding and drops what was
 * decoded before it. Encoding appends to the given vector and reports no errors, so a value
 * without an AMF0 form becomes undefined.
 */
#include "rtmp/amf0.h"

#include "rtmp/amf3.h"
#include "rtmp/amf_reader.h"

namespace rtmp {

namespace {

enum Marker : std::uint8_t {
  kNumber = 0x00,
  kBoolean = 0x01,
  kString = 0x02,
  kObject = 0x03,
  kNull = 0x05,
  kUndefined = 0x06,
  kReference = 0x07,
  kEcmaArray = 0x08,
  kObjectEnd = 0x09,
  kStrictArray = 0x0A,
  kDate = 0x0B,
  kLongString = 0x0C,
  kXmlDocument = 0x0F,
  kTypedObject = 0x10,
  kAvmPlus = 0x11,
};

tl::unexpected<base::Error> truncated() { return base::fail("Amf0Truncated"); }

// Reads a big-endian length of 2 or 4 bytes, then that many bytes of text. Each part is checked
// before it is read, so a length of 5 with 3 bytes left fails before any string is allocated. The
// text is not checked for valid encoding.
base::Result<std::string> readString(amf::Cursor& c, std::size_t lenBytes) {
  if (!c.has(lenBytes)) return truncated();
  std::size_t len = lenBytes == 2 ? wire::u16be(c.here()) : wire::u32be(c.here());
  c.pos += lenBytes;
  if (!c.has(len)) return truncated();
  std::string s(reinterpret_cast<const char*>(c.here()), len);
  c.pos += len;
  return s;
}

// Properties up to the empty key and the object-end marker.
base::Status readProperties(amf::Cursor& c, AmfValue& obj) {
  for (;;) {
    auto key = readString(c, 2);
    if (!key) return tl::unexpected(key.error());
    // A zero-length key must be followed by the end marker: 00 00 09 closes the list, while 00 00
    // 05 fails with "Amf0MarkerInvalid(5)".
    if (key->empty()) {
      if (!c.has(1)) return truncated();
      if (*c.here() != kObjectEnd) return base::failf("Amf0MarkerInvalid(%d)", int{*c.here()});
      ++c.pos;
      return base::ok();
    }
    auto v = amf::decodeAmf0Value(c);
    if (!v) return tl::unexpected(v.error());
    obj.set(std::move(*key), std::move(*v));
  }
}

void putU16(std::vector<std::uint8_t>& out, std::size_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}
void putU32(std::vector<std::uint8_t>& out, std::size_t v) {
  std::uint8_t b[4];
  wire::putU32be(b, static_cast<std::uint32_t>(v));
  out.insert(out.end(), b, b + 4);
}
// The length field has 16 bits and putU16 drops higher ones, so the caller must pass a key of at
// most 0xFFFF bytes.
void putKey(std::vector<std::uint8_t>& out, const std::string& s) {
  putU16(out, s.size());
  out.insert(out.end(), s.begin(), s.end());
}
// Pairs keys and items by index and stops at the shorter vector. An empty key is skipped because a
// reader would take its two zero bytes for the start of the end marker. With no properties, only
// the three closing bytes are written.
void putProperties(const AmfValue& v, std::vector<std::uint8_t>& out) {
  for (std::size_t i = 0; i < v.keys.size() && i < v.items.size(); ++i) {
    if (v.keys[i].empty() || v.keys[i].size() > 0xFFFF) continue;  // not representable as a key
    putKey(out, v.keys[i]);
    encodeAmf0(v.items[i], out);
  }
  out.insert(out.end(), {0, 0, kObjectEnd});
}

}  // namespace

namespace amf {

base::Result<AmfValue> decodeAmf0Value(Cursor& c) {
  // The guard gives its level back on every return, errors included, so siblings do not add up as
  // depth; the value count only grows.
  DepthGuard guard(c);
  if (guard.tooDeep()) return base::fail("AmfNestingTooDeep");
  if (auto st = c.countValue(); !st) return tl::unexpected(st.error());
  if (!c.has(1)) return truncated();
  std::uint8_t marker = c.data[c.pos++];
  AmfValue v;
  switch (marker) {
    case kNumber:
      if (!c.has(8)) return truncated();
      v = AmfValue::num(readDouble(c.here()));
      c.pos += 8;
      return v;
    case kBoolean:
      if (!c.has(1)) return truncated();
      v = AmfValue::ofBool(c.data[c.pos++] != 0);
      return v;
    case kString:
    case kLongString:
    case kXmlDocument: {
      // Only kString has a 2-byte length; long strings and XML documents use 4 bytes.
      auto s = readString(c, marker == kString ? 2 : 4);
      if (!s) return tl::unexpected(s.error());
      v.type = marker == kXmlDocument ? AmfValue::Type::XmlDocument : AmfValue::Type::String;
      v.text = std::move(*s);
      return v;
    }
    case kNull:
      return AmfValue::null();
    case kUndefined:
      return AmfValue::undefined();
    case kObject:
    case kTypedObject: {
      v.type = AmfValue::Type::Object;
      if (marker == kTypedObject) {
        auto name = readString(c, 2);
        if (!name) return tl::unexpected(name.error());
        v.text = std::move(*name);
      }
      if (auto st = readProperties(c, v); !st) return tl::unexpected(st.error());
      return v;
    }
    case kEcmaArray:
      // The count is only a hint; the properties end at the end marker.
      if (!c.has(4)) return truncated();
      c.pos += 4;
      v.type = AmfValue::Type::EcmaArray;
      if (auto st = readProperties(c, v); !st) return tl::unexpected(st.error());
      return v;
    case kStrictArray: {
      if (!c.has(4)) return truncated();
      std::uint32_t count = wire::u32be(c.here());
      c.pos += 4;
      // Every value takes at least one byte: check before reserving.
      if (count > c.left()) return truncated();
      v.type = AmfValue::Type::StrictArray;
      v.items.reserve(count);
      for (std::uint32_t i = 0; i < count; ++i) {
        auto item = decodeAmf0Value(c);
        if (!item) return item;
        v.items.push_back(std::move(*item));
      }
      return v;
    }
    case kDate:
      if (!c.has(10)) return truncated();
      v.type = AmfValue::Type::Date;
      v.number = readDouble(c.here());
      c.pos += 10;  // the time-zone field is reserved
      return v;
    case kAvmPlus:
      // The AMF3 value counts again for both depth and budget, so one value behind this marker
      // costs two of each.
      return decodeAmf3Value(c);
    // References (7) end here, as does an object-end marker (9) found where a value should start.
    default:
      return base::failf("Amf0MarkerInvalid(%d)", int{marker});
  }
}

}  // namespace amf

base::Result<std::vector<AmfValue>> decodeAmf0(std::span<const std::uint8_t> body) {
  // One cursor for the body makes the value budget cover all top-level values together. An empty
  // body gives an empty list, not an error.
  amf::Cursor c{body};
  std::vector<AmfValue> out;
  while (c.left() > 0) {
    auto v = amf::decodeAmf0Value(c);
    if (!v) return tl::unexpected(v.error());
    out.push_back(std::move(*v));
  }
  return out;
}

void encodeAmf0(const AmfValue& v, std::vector<std::uint8_t>& out) {
  using T = AmfValue::Type;
  switch (v.type) {
    case T::Number:
    case T::Date: {
      out.push_back(v.type == T::Number ? kNumber : kDate);
      std::uint8_t b[8];
      amf::putDouble(b, v.number);
      out.insert(out.end(), b, b + 8);
      // Two zero bytes fill the time-zone field that the decoder skips, so a date takes 1 + 8 + 2
      // = 11 bytes.
      if (v.type == T::Date) out.insert(out.end(), {0, 0});
      return;
    }
    case T::Boolean:
      out.push_back(kBoolean);
      out.push_back(v.boolean ? 1 : 0);
      return;
    case T::String:
    case T::XmlDocument:
      // A string of 65535 bytes still fits the short form; one of 65536 needs kLongString. XML has
      // only the 4-byte length.
      if (v.type == T::String && v.text.size() <= 0xFFFF) {
        out.push_back(kString);
        putU16(out, v.text.size());
      } else {
        out.push_back(v.type == T::String ? kLongString : kXmlDocument);
        putU32(out, v.text.size());
      }
      out.insert(out.end(), v.text.begin(), v.text.end());
      return;
    case T::Null:
      out.push_back(kNull);
      return;
    case T::Object:
      // A class name held in `text` is not written: a typed object goes out as a plain one.
      out.push_back(kObject);
      putProperties(v, out);
      return;
    case T::EcmaArray:
      out.push_back(kEcmaArray);
      putU32(out, v.keys.size());
      putProperties(v, out);
      return;
    case T::StrictArray:
      out.push_back(kStrictArray);
      putU32(out, v.items.size());
      for (const auto& item : v.items) encodeAmf0(item, out);
      return;
    case T::Undefined:
    case T::ByteArray:  // no AMF0 form
      out.push_back(kUndefined);
      return;
  }
}

std::vector<std::uint8_t> encodeAmf0(std::span<const AmfValue> values) {
  std::vector<std::uint8_t> out;
  for (const auto& v : values) encodeAmf0(v, out);
  return out;
}

}  // namespace rtmp
