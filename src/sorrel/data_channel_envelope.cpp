/*
 * Converts between the bytes of a data channel message and an envelope with one string. Decoding
 * parses the message, finds the key and checks the value's type; parse errors and wrong types
 * become failed results instead of exceptions. Other keys are ignored.
 */
#include "sorrel/data_channel_envelope.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>

namespace sorrel {

namespace {

bool equalsIgnoringCase(const std::string& a, const std::string& b) {
  // std::tolower is undefined for negative values, so the characters are taken as unsigned.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
           return std::tolower(x) == std::tolower(y);
         });
}

}  // namespace

base::Result<DataChannelEnvelope> decodeEnvelope(std::span<const std::uint8_t> message) {
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(message.begin(), message.end());
  } catch (const nlohmann::json::exception& e) {
    return base::fail(e.what());
  }
  if (!doc.is_object()) return base::failf("cannot read a JSON %s as a message", doc.type_name());
  // The exact key wins; failing that, one that differs only in letter case.
  auto it = doc.find("type");
  // Skipped on an exact match. Otherwise the first match in sorted key order wins:
  // {"Type":"a","TYPE":"b"} gives "b".
  for (auto i = doc.begin(); it == doc.end() && i != doc.end(); ++i) {
    if (equalsIgnoringCase(i.key(), "type")) it = i;
  }
  DataChannelEnvelope envelope;
  if (it == doc.end() || it->is_null()) return envelope;
  if (!it->is_string()) return base::failf("cannot read a JSON %s as the message type", it->type_name());
  envelope.type = it->get<std::string>();
  return envelope;
}

std::vector<std::uint8_t> encodeEnvelope(const DataChannelEnvelope& envelope) {
  // dump() throws if the type is not valid UTF-8.
  const std::string text = nlohmann::json{{"type", envelope.type}}.dump();
  return {text.begin(), text.end()};
}

}  // namespace sorrel
