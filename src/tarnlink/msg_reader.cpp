// Reading messages: the envelope pass, the type lookup and the typed pass.

#include <limits>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "tarnlink/json_in.h"
#include "tarnlink/msg_fields.h"
#include "tarnlink/tarn_messages.h"

namespace tarnlink {

namespace detail {

namespace {

// Folds only A to Z: "Call_ID" equals "call_id", while bytes outside ASCII must match exactly.
bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

const Json* JsonField::member(std::string_view key) const {
  if (!value_.is_object()) return nullptr;
  if (auto it = value_.find(key); it != value_.end()) return &*it;
  const Json* found = nullptr;
  // There is no break, so the last match wins: in {"TYPE":"a","Type":"b"} the key "type" yields
  // "b". The pointer leads into the parsed document and is valid only as long as that is.
  for (const auto& [k, v] : value_.items())
    if (equalsIgnoringCase(k, key)) found = &v;
  return found;
}

namespace {

bool readValue(const Json& j, std::string& out) {
  if (!j.is_string()) return false;
  out = j.get_ref<const std::string&>();
  return true;
}

// Only integral JSON numbers in the signed 64-bit range: 1.5, 1.0, 1e2 and
// 9223372036854775808 are all refused.
bool readValue(const Json& j, std::int64_t& out) {
  // Must come before the signed test, because is_number_integer() is also true for unsigned
  // values. Without this branch 18446744073709551615 would be converted to -1 instead of being
  // refused.
  if (j.is_number_unsigned()) {
    auto u = j.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return false;
    out = static_cast<std::int64_t>(u);
    return true;
  }
  if (j.is_number_integer()) {
    out = j.get<std::int64_t>();
    return true;
  }
  return false;
}

bool readValue(const Json& j, bool& out) {
  if (!j.is_boolean()) return false;
  out = j.get<bool>();
  return true;
}

// Declared ahead because these templates call each other for nested lists and records. The
// optional and vector forms are more specialised than the record form, and the plain string,
// integer and bool overloads win over all three.
template <typename T>
bool readValue(const Json& j, std::optional<T>& out);
template <typename T>
bool readValue(const Json& j, std::vector<T>& out);
template <typename R>
bool readValue(const Json& j, R& record);

// Fills each field from its member; a missing member or a null leaves the
// field as it is (empty, in a fresh message).
struct FieldReader {
  JsonField object;
  bool ok = true;

  template <typename T>
  void operator()(std::string_view key, T& field) {
    // The field table cannot stop half way, so after the first failure the remaining calls do
    // nothing and ok stays false.
    if (!ok) return;
    const Json* v = object.member(key);
    if (v == nullptr || v->is_null()) return;
    ok = readValue(*v, field);
  }
};

template <typename T>
bool readValue(const Json& j, std::optional<T>& out) {
  // Reached from FieldReader only for a member that is present and not null, so 0 or false gives a
  // filled optional and null leaves it empty.
  out.emplace();
  return readValue(j, *out);
}

template <typename T>
bool readValue(const Json& j, std::vector<T>& out) {
  if (!j.is_array()) return false;
  out.clear();
  out.reserve(j.size());
  for (const auto& item : j) {
    T value{};
    // A null item keeps its place as a default value: [1,null,3] read as integers gives 1, 0, 3.
    // One unreadable item fails the whole list.
    if (!item.is_null() && !readValue(item, value)) return false;
    out.push_back(std::move(value));
  }
  return true;
}

// Looks up only the keys in the record's table, so unknown members are ignored.
template <typename R>
bool readValue(const Json& j, R& record) {
  if (!j.is_object()) return false;
  FieldReader r{JsonField(j)};
  visitFields(r, record);
  return r.ok;
}

// The plain envelope of the first pass.
struct Envelope : MsgBase {
  // Both overrides are there only so that an Envelope can be created; readMsg fills it through
  // visitEnvelope and calls neither.
  void writeJson(JsonOut&) const override {}
  bool readJson(const JsonField&) override { return false; }
};

// nlohmann's parser keeps its own stack, but every nesting level costs
// memory; the platform's messages nest four deep.
constexpr int kMaxNesting = 64;

// Counts brackets outside strings before the parser runs: 64 open ones pass, the 65th returns
// true.
bool nestsTooDeep(std::string_view text) {
  int depth = 0;
  bool inString = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (inString) {
      // Skips the escaped character, so the quote in \" does not end the string and brackets after
      // it stay uncounted.
      if (c == '\\')
        ++i;
      else if (c == '"')
        inString = false;
    } else if (c == '"') {
      inString = true;
    } else if (c == '{' || c == '[') {
      if (++depth > kMaxNesting) return true;
    } else if (c == '}' || c == ']') {
      // A stray closer can take depth below zero, but the parser then fails at that closer and
      // never reaches what follows.
      --depth;
    }
  }
  return false;
}

std::string kindName(const Json& j) {
  switch (j.type()) {
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float: return "number";
    default: return j.type_name();
  }
}

}  // namespace
}  // namespace detail

template <typename D>
bool MsgWithData<D>::readJson(const detail::JsonField& object) {
  detail::FieldReader r{object};
  detail::visitEnvelope(r, static_cast<MsgBase&>(*this));
  // The record goes through the same reader as the envelope: missing or null "data" leaves it at
  // its defaults, and anything but an object fails.
  r("data", data);
  return r.ok;
}

#define TARNLINK_INSTANTIATE_READER(D) template bool MsgWithData<D>::readJson(const detail::JsonField&);
// The template's body is in this file alone, so a record type absent from the macro's list would
// fail to link.
TARNLINK_FOR_EACH_DATA(TARNLINK_INSTANTIATE_READER)
#undef TARNLINK_INSTANTIATE_READER

ReadResult readMsg(std::string_view text) {
  using detail::Json;
  auto failure = [](ReadFailureKind kind, std::string detail) {
    return tl::unexpected(ReadFailure{kind, std::move(detail)});
  };

  if (detail::nestsTooDeep(text))
    return failure(ReadFailureKind::EnvelopeUnreadable,
                   fmt::format("JSON nests deeper than {} levels", detail::kMaxNesting));
  Json root;
  try {
    root = Json::parse(text);
  } catch (const Json::exception& e) {
    return failure(ReadFailureKind::EnvelopeUnreadable, e.what());
  }
  if (!root.is_object())
    return failure(ReadFailureKind::EnvelopeUnreadable,
                   fmt::format("cannot read a JSON {} as a message", detail::kindName(root)));

  // First pass: only the four envelope keys, each a string or absent.
  detail::Envelope envelope;
  std::string badKey;
  // Only the first bad key is reported: {"type":5,"from":6} names "type".
  auto readEnvelopeKey = [&](std::string_view key, std::string& field) {
    if (!badKey.empty()) return;
    const Json* v = detail::JsonField(root).member(key);
    if (v == nullptr || v->is_null()) return;
    if (!v->is_string()) {
      badKey = fmt::format("cannot read a JSON {} into the string field \"{}\"", detail::kindName(*v), key);
      return;
    }
    field = v->get_ref<const std::string&>();
  };
  detail::visitEnvelope(readEnvelopeKey, static_cast<MsgBase&>(envelope));
  if (!badKey.empty()) return failure(ReadFailureKind::EnvelopeUnreadable, badKey);

  // The value is compared exactly, although keys may differ in case. An unknown kind is reported
  // by name here, before its "data" is looked at.
  auto make = lookupMsgType(envelope.type);
  if (!make) return failure(ReadFailureKind::TypeNotRegistered, envelope.type);

  // Second pass: the whole text into a fresh message of that kind.
  auto msg = (*make)();
  if (!msg->readJson(detail::JsonField(root))) return failure(ReadFailureKind::BodyUnreadable, "");
  return msg;
}

}  // namespace tarnlink
