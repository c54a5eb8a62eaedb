#pragma once
// A decoded AMF value (AMF0 or AMF3), as used by commands and script data.

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace rtmp {

struct AmfValue {
  enum class Type : std::uint8_t {
    Undefined,
    Null,
    Number,
    Boolean,
    String,
    Object,       // keys[i] -> items[i]; `text` holds a typed object's class name
    EcmaArray,    // like Object
    StrictArray,  // items
    Date,         // number: milliseconds since the epoch
    XmlDocument,  // text
    ByteArray,    // text holds the bytes (AMF3 only)
  };

  Type type = Type::Undefined;
  double number = 0;
  bool boolean = false;
  std::string text;
  std::vector<std::string> keys;
  std::vector<AmfValue> items;

  static AmfValue ofType(Type t) {
    AmfValue a;
    a.type = t;
    return a;
  }
  static AmfValue null() { return AmfValue::ofType(Type::Null); }
  static AmfValue undefined() { return AmfValue{}; }
  static AmfValue num(double v) {
    AmfValue a = ofType(Type::Number);
    a.number = v;
    return a;
  }
  static AmfValue ofBool(bool v) {
    AmfValue a = ofType(Type::Boolean);
    a.boolean = v;
    return a;
  }
  static AmfValue str(std::string v) {
    AmfValue a = ofType(Type::String);
    a.text = std::move(v);
    return a;
  }
  static AmfValue object(std::initializer_list<std::pair<std::string, AmfValue>> props) {
    AmfValue a = ofType(Type::Object);
    for (const auto& [k, v] : props) a.set(k, v);
    return a;
  }

  bool isString() const { return type == Type::String; }
  bool isNumber() const { return type == Type::Number; }
  bool isObject() const { return type == Type::Object || type == Type::EcmaArray; }

  // The property `key` of an object or ECMA array, or nullptr.
  const AmfValue* get(std::string_view key) const;
  void set(std::string key, AmfValue value);

  bool operator==(const AmfValue&) const = default;
};

// Limits that keep a hostile message from costing more than a small multiple
// of its own size in memory or stack.
inline constexpr int kMaxAmfDepth = 32;
inline constexpr std::size_t kMaxAmfValues = 65536;

}  // namespace rtmp
