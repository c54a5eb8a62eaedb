/*
 * Supplies two tables, one for AMF0 and one for AMF3, whose rows pair encoded bytes with the
 * values they decode to or the error text expected. Small builders above the tables make array
 * values and deeply nested input, so a row can hold an input far too long to write out. The tables
 * are built afresh on every call and share no state.
 */
#pragma once
// Named AMF byte cases: decode tests, encode tests (AMF0 canonical ones) and
// the AMF decoders' fuzz seeds.

#include <ostream>
#include <string>
#include <vector>

#include "cases/bytes.h"
#include "rtmp/amf_value.h"

namespace rtmp::testing {

struct AmfCase {
  std::string name;
  Bytes bytes;
  std::vector<AmfValue> values;  // expected when error is empty
  std::string error;
  // False for rows that decode to a value with another encoding: long_string carries "hi" under
  // marker 0c, while the string row uses 02. Error rows and the AMF3 rows are false as well.
  bool canonical;  // encodeAmf0(values) == bytes
};

// GoogleTest finds this overload by argument-dependent lookup and prints the name instead of
// dumping the bytes.
inline void PrintTo(const AmfCase& c, std::ostream* os) { *os << c.name; }

// Built as a plain object and then relabelled, so it differs from an object with the same
// properties in its type alone.
inline AmfValue ecma(std::initializer_list<std::pair<std::string, AmfValue>> props) {
  AmfValue v = AmfValue::object(props);
  v.type = AmfValue::Type::EcmaArray;
  return v;
}
inline AmfValue strict(std::vector<AmfValue> items) {
  AmfValue v = AmfValue::ofType(AmfValue::Type::StrictArray);
  v.items = std::move(items);
  return v;
}
// Writes open depth times, then the leaf, then close depth times. With depth 2, open 0a 00000001,
// leaf 05 and no close, the result is 0a 00000001 0a 00000001 05. AMF0 strict arrays need no close
// because they carry a count, whereas objects end with 000009.
inline Bytes nested(std::size_t depth, const Bytes& open, const Bytes& leaf, const Bytes& close) {
  Bytes out;
  for (std::size_t i = 0; i < depth; ++i) out.insert(out.end(), open.begin(), open.end());
  out.insert(out.end(), leaf.begin(), leaf.end());
  for (std::size_t i = 0; i < depth; ++i) out.insert(out.end(), close.begin(), close.end());
  return out;
}

// The number in an Amf0MarkerInvalid error is decimal, so marker 0d is expected as 13. Length and
// count fields larger than the remaining bytes must end in Amf0Truncated, even for a count of
// ffffffff.
inline std::vector<AmfCase> amf0Cases() {
  using V = AmfValue;
  AmfValue date = V::ofType(V::Type::Date);
  // Matches 3ff8000000000000 in the date row; the two zero bytes after it are the time zone, which
  // has no counterpart in the expected value.
  date.number = 1.5;
  AmfValue typed = V::object({{"x", V::num(1)}});
  // The class name is expected in text, next to the properties, and the type stays the one
  // V::object gives.
  typed.text = "Cls";
  return {
      {"number_zero", hex("00 0000000000000000"), {V::num(0)}, "", true},
      {"number_one_and_a_half", hex("00 3ff8000000000000"), {V::num(1.5)}, "", true},
      {"boolean_true", hex("01 01"), {V::ofBool(true)}, "", true},
      {"string", hex("02 0004 6c697665"), {V::str("live")}, "", true},
      {"empty_string", hex("02 0000"), {V::str("")}, "", true},
      {"null_and_undefined", hex("05 06"), {V::null(), V::undefined()}, "", true},
      {"object", hex("03 0003 617070 02 0004 6c697665 | 0001 6e 00 3ff0000000000000 | 000009"),
       {V::object({{"app", V::str("live")}, {"n", V::num(1)}})}, "", true},
      {"ecma_array", hex("08 00000001 0001 64 00 4010000000000000 000009"), {ecma({{"d", V::num(4)}})}, "", true},
      {"strict_array", hex("0a 00000002 00 3ff0000000000000 02 0001 61"), {strict({V::num(1), V::str("a")})}, "",
       true},
      {"date", hex("0b 3ff8000000000000 0000"), {date}, "", true},
      {"connect_command", hex("02 0007 636f6e6e656374 00 3ff0000000000000 03 0003 617070 02 0004 6c697665 000009"),
       {V::str("connect"), V::num(1), V::object({{"app", V::str("live")}})}, "", true},
      {"long_string", hex("0c 00000002 6869"), {V::str("hi")}, "", false},
      {"typed_object", hex("10 0003 436c73 0001 78 00 3ff0000000000000 000009"), {typed}, "", false},
      {"avmplus_string", hex("11 06 07 616263"), {V::str("abc")}, "", false},
      {"truncated_number", hex("00 3ff0"), {}, "Amf0Truncated", false},
      {"string_longer_than_body", hex("02 ffff 61"), {}, "Amf0Truncated", false},
      {"object_without_end", hex("03 0001 61 05"), {}, "Amf0Truncated", false},
      {"object_end_marker_wrong", hex("03 0000 05"), {}, "Amf0MarkerInvalid(5)", false},
      {"strict_array_count_beyond_body", hex("0a ffffffff 05"), {}, "Amf0Truncated", false},
      {"reference_marker", hex("07 0001"), {}, "Amf0MarkerInvalid(7)", false},
      {"unsupported_marker", hex("0d"), {}, "Amf0MarkerInvalid(13)", false},
      {"deep_object_nesting", nested(100000, hex("03 0001 61"), hex("05"), hex("000009")), {}, "AmfNestingTooDeep",
       false},
      {"deep_array_nesting", nested(100000, hex("0a 00000001"), hex("05"), {}), {}, "AmfNestingTooDeep", false},
      {"nesting_at_the_limit", nested(kMaxAmfDepth - 1, hex("0a 00000001"), hex("05"), {}),
       {[] {
         AmfValue v = AmfValue::null();
         // Wraps the null from the inside out, one array per round. The kMaxAmfDepth - 1 arrays
         // plus the null make kMaxAmfDepth levels, the deepest input these rows expect to be
         // accepted.
         for (int i = 0; i < kMaxAmfDepth - 1; ++i) v = strict({v});
         return v;
       }()},
       "", true},
  };
}

// AMF3 integers take seven bits per byte while the high bit is set, so 81 00 is 1 * 128 + 0 = 128.
// A fourth byte gives all eight bits, which makes ffffffff 29 one bits, or -1. String lengths and
// array counts are shifted left by one with the low bit set for inline data: 07 is an inline
// string of three bytes.
inline std::vector<AmfCase> amf3Cases() {
  using V = AmfValue;
  // A clear low bit means a reference: in string_reference, 06 00 points at entry 0, the "abc"
  // just read, while 06 02 asks for entry 1 of an empty table and must fail. In arrays, the 01
  // after the count is the empty key that closes the named part, so associative_array has its pair
  // before that byte.
  return {
      {"undefined_null_false_true", hex("00 01 02 03"), {V::undefined(), V::null(), V::ofBool(false), V::ofBool(true)},
       "", false},
      {"integer_small", hex("04 05"), {V::num(5)}, "", false},
      {"integer_two_bytes", hex("04 8100"), {V::num(128)}, "", false},
      {"integer_minus_one", hex("04 ffffffff"), {V::num(-1)}, "", false},
      {"double", hex("05 3ff8000000000000"), {V::num(1.5)}, "", false},
      {"string", hex("06 07 616263"), {V::str("abc")}, "", false},
      {"string_reference", hex("09 05 01 06 07 616263 06 00"), {strict({V::str("abc"), V::str("abc")})}, "", false},
      {"anonymous_dynamic_object", hex("0a 0b 01 03 61 04 01 01"), {V::object({{"a", V::num(1)}})}, "", false},
      {"sealed_object", hex("0a 13 01 03 61 04 02"), {V::object({{"a", V::num(2)}})}, "", false},
      {"associative_array", hex("09 01 03 6b 06 03 76 01"), {ecma({{"k", V::str("v")}})}, "", false},
      {"truncated_double", hex("05 3ff8"), {}, "Amf3Truncated", false},
      {"string_longer_than_body", hex("06 ff"), {}, "Amf3Truncated", false},
      {"bad_string_reference", hex("06 02"), {}, "Amf3ReferenceInvalid", false},
      {"object_reference", hex("0a 00"), {}, "Amf3ReferenceUnsupported", false},
      {"unsupported_marker", hex("20"), {}, "Amf3MarkerInvalid(32)", false},
      {"array_count_beyond_body", hex("09 ffffff7f 01"), {}, "Amf3Truncated", false},
      {"deep_array_nesting", nested(100000, hex("09 03 01"), hex("01"), {}), {}, "AmfNestingTooDeep", false},
  };
}

}  // namespace rtmp::testing
