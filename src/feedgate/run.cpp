#include "feedgate/run.h"

#include "base/log.h"

namespace feedgate {

int rtmpServerExample(const std::string&, const std::string&, const std::string&,
                      const std::string&, const std::string&, const std::string&) {
  base::log::Println("feedgate: the run sequence is not implemented yet");
  return 1;
}

}  // namespace feedgate
