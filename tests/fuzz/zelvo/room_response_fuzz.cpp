// Room answers from the platform: decoded into a fresh record, then merged
// again into the filled one, as the readiness poll does.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "zelvo/room_response.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  zelvo::RoomResponse record;
  if (!zelvo::decodeRecord(body, record)) return 0;
  (void)zelvo::decodeRecord(body, record);
  const base::ClientConfigInterface& c = record;
  size_t total = c.getSigEndpoint().size() + c.getAuthToken().size() + c.getClientID().size() +
                 c.getConfID().size() + c.getDisplayname().size() + c.getStunServers().size() +
                 c.getTurnServerURLs().size() + c.getTurnServerUsername().size() +
                 c.getTurnServerPassword().size();
  return total == SIZE_MAX ? 1 : 0;
}
