#pragma once
// Command messages: name, transaction id, then the command object and
// further parameters.

#include <span>
#include <string>
#include <vector>

#include "base/result.h"
#include "rtmp/amf_value.h"
#include "rtmp/message.h"

namespace rtmp {

struct Command {
  std::string name;
  double transactionId = 0;
  std::vector<AmfValue> args;  // the command object first, then the parameters

  const AmfValue* object() const { return args.empty() ? nullptr : &args[0]; }
};

// Decodes an AMF0 (type 20) or AMF3 (type 17) command. An AMF3 body that
// starts with a zero byte carries AMF0 values after it. Errors beside the AMF
// ones: "CmdLenInvalid", "CmdNameInvalid", "CmdTransIdInvalid".
base::Result<Command> decodeCommand(std::uint8_t type, std::span<const std::uint8_t> body);

// AMF values of a type 15/17 body: AMF0 after a leading zero byte, else AMF3.
base::Result<std::vector<AmfValue>> decodeAmf3MessageValues(std::span<const std::uint8_t> body);

// The AMF0 body of a command.
std::vector<std::uint8_t> encodeCommand(const std::string& name, double transactionId,
                                        std::span<const AmfValue> args);

}  // namespace rtmp
