// Writing messages: walks the field tables of msg_fields.h into JsonOut.

#include <optional>
#include <vector>

#include "tarnlink/json_out.h"
#include "tarnlink/msg_fields.h"
#include "tarnlink/tarn_messages.h"

namespace tarnlink {

namespace detail {
namespace {

// A field must have exactly one of these types to land here. A plain int would prefer the record
// template below and fail to compile, having no field table.
void writeValue(JsonOut& out, const std::string& v) { out.string(v); }
void writeValue(JsonOut& out, std::int64_t v) { out.integer(v); }
void writeValue(JsonOut& out, bool v) { out.boolean(v); }
template <typename T>
void writeValue(JsonOut& out, const std::vector<T>& list);
template <typename R>
void writeValue(JsonOut& out, const R& record);

struct FieldWriter {
  JsonOut& out;

  template <typename T>
  void operator()(std::string_view key, const T& value) {
    // Fields that are not optional are written even when empty, as "" or [].
    out.key(key);
    writeValue(out, value);
  }

  // Absent optionals are left out; a present false or 0 is written.
  template <typename T>
  void operator()(std::string_view key, const std::optional<T>& value) {
    if (!value) return;
    out.key(key);
    writeValue(out, *value);
  }
};

template <typename T>
void writeValue(JsonOut& out, const std::vector<T>& list) {
  out.beginArray();
  for (const auto& item : list) writeValue(out, item);
  out.endArray();
}

template <typename R>
void writeValue(JsonOut& out, const R& record) {
  out.beginObject();
  FieldWriter w{out};
  // The table fixes the key order, and nested records and lists come back through writeValue.
  visitFields(w, record);
  out.endObject();
}

}  // namespace
}  // namespace detail

template <typename D>
void MsgWithData<D>::writeJson(detail::JsonOut& out) const {
  out.beginObject();
  detail::FieldWriter w{out};
  // The four envelope keys come first and "data" last, in the order of these two calls.
  detail::visitEnvelope(w, static_cast<const MsgBase&>(*this));
  w("data", data);
  out.endObject();
}

#define TARNLINK_INSTANTIATE_WRITER(D) template void MsgWithData<D>::writeJson(detail::JsonOut&) const;
// Emits writeJson for each listed record type, since other source files cannot see the template's
// body.
TARNLINK_FOR_EACH_DATA(TARNLINK_INSTANTIATE_WRITER)
#undef TARNLINK_INSTANTIATE_WRITER

base::Result<std::string> writeMsg(const MsgInterface& msg) {
  detail::JsonOut out;
  msg.writeJson(out);
  return out.take();
}

}  // namespace tarnlink
