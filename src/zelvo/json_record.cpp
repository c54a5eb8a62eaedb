/*
 * Turns the first JSON value of an answer into a DOM and merges it into a record. The parser
 * reports events to a builder, which keeps a stack of open containers and attaches accepted values
 * to the innermost one. Both limits are tested as events arrive, so an oversized answer ends the
 * parse early. Parser errors, limit errors and standard exceptions come back as failed results.
 */
#include "zelvo/json_record.h"

#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace zelvo {

namespace {

using json = nlohmann::json;

// Builds the value like nlohmann's own DOM parser, but stops at the first
// complete value and refuses input that nests too deep or holds too many
// values.
class BoundedDomBuilder {
 public:
  json root;
  std::string error;

  bool null() { return add(json(nullptr)); }
  bool boolean(bool v) { return add(json(v)); }
  bool number_integer(json::number_integer_t v) { return add(json(v)); }
  bool number_unsigned(json::number_unsigned_t v) { return add(json(v)); }
  bool number_float(json::number_float_t v, const json::string_t&) { return add(json(v)); }
  bool string(json::string_t& v) { return add(json(std::move(v))); }
  bool binary(json::binary_t& v) { return add(json(json::binary_t(std::move(v)))); }

  bool start_object(std::size_t) { return open(json::value_t::object); }
  bool start_array(std::size_t) { return open(json::value_t::array); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool key(json::string_t& k) {
    pendingKey_ = std::move(k);
    return true;
  }

  // Returning false makes sax_parse return false as well; the text stays here for parseFirstValue
  // to report.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    error = e.what();
    return false;
  }

 private:
  // Places `v` where the parser is and returns where it now lives.
  json* place(json&& v) {
    if (stack_.empty()) {
      root = std::move(v);
      return &root;
    }
    // For {"a":[1]} the object becomes root, the array goes under "a", and 1 is appended to that
    // array.
    json& parent = *stack_.back();
    if (parent.is_array()) {
      parent.push_back(std::move(v));
      return &parent.back();
    }
    // A repeated key finds its old slot, so the last value wins. A container replaced this way is
    // already closed, so no stack entry points into it.
    json& slot = parent[pendingKey_];
    slot = std::move(v);
    return &slot;
  }

  // Containers count as values and keys do not: {"a":[1,2]} counts 4.
  bool count() {
    if (++values_ > kMaxJsonValues) {
      error = "json: answer holds more than " + std::to_string(kMaxJsonValues) + " values";
      return false;
    }
    return true;
  }

  bool add(json&& v) {
    if (!count()) return false;
    place(std::move(v));
    return true;
  }

  bool open(json::value_t kind) {
    if (!count()) return false;
    // Tested before placing: 128 open containers are accepted, the 129th is refused.
    if (stack_.size() >= kMaxJsonDepth) {
      error = "json: nesting deeper than " + std::to_string(kMaxJsonDepth) + " levels";
      return false;
    }
    stack_.push_back(place(json(kind)));
    return true;
  }

  bool close() {
    stack_.pop_back();
    return true;
  }

  // Pointers stay valid: only the innermost container ever grows.
  std::vector<json*> stack_;
  // Consumed by the value right after the key, so a nested object may overwrite it.
  std::string pendingKey_;
  std::size_t values_ = 0;
};

}  // namespace

base::Result<nlohmann::json> parseFirstValue(std::string_view body) {
  BoundedDomBuilder builder;
  bool ok = false;
  try {
    ok = json::sax_parse(body.data(), body.data() + body.size(), &builder, json::input_format_t::json,
                         /*strict=*/false);
  } catch (const std::exception& e) {
    return base::fail(e.what());
  }
  if (!ok) return base::fail(builder.error.empty() ? "json: parse failed" : builder.error);
  return std::move(builder.root);
}

base::Status decodeRecord(std::string_view body, JsonRecord& target) {
  auto value = parseFirstValue(body);
  if (!value) return tl::unexpected(value.error());
  try {
    return target.mergeJson(*value);
  } catch (const std::exception& e) {
    return base::fail(e.what());
  }
}

}  // namespace zelvo
