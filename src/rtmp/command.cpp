/*
 * Converts between Command and AMF message bodies. Decoding chooses AMF0 or AMF3 by message type
 * and first byte, then checks the name and transaction id before moving the values out; encoding
 * produces AMF0 only.
 */
#include "rtmp/command.h"

#include "rtmp/amf0.h"
#include "rtmp/amf3.h"

namespace rtmp {

base::Result<std::vector<AmfValue>> decodeAmf3MessageValues(std::span<const std::uint8_t> body) {
  // Read as AMF3, the zero byte would decode as an undefined value.
  if (!body.empty() && body[0] == 0) return decodeAmf0(body.subspan(1));
  return decodeAmf3(body);
}

base::Result<Command> decodeCommand(std::uint8_t type, std::span<const std::uint8_t> body) {
  auto values = type == kCommandAmf3 ? decodeAmf3MessageValues(body) : decodeAmf0(body);
  if (!values) return tl::unexpected(values.error());
  if (values->size() < 2) return base::fail("CmdLenInvalid");
  if (!(*values)[0].isString()) return base::fail("CmdNameInvalid");
  if (!(*values)[1].isNumber()) return base::fail("CmdTransIdInvalid");
  Command cmd;
  cmd.name = std::move((*values)[0].text);
  cmd.transactionId = (*values)[1].number;
  // With just a name and an id, args stays empty and object() returns nullptr.
  cmd.args.assign(std::make_move_iterator(values->begin() + 2), std::make_move_iterator(values->end()));
  return cmd;
}

std::vector<std::uint8_t> encodeCommand(const std::string& name, double transactionId,
                                        std::span<const AmfValue> args) {
  std::vector<std::uint8_t> out;
  encodeAmf0(AmfValue::str(name), out);
  encodeAmf0(AmfValue::num(transactionId), out);
  for (const auto& a : args) encodeAmf0(a, out);
  return out;
}

}  // namespace rtmp
