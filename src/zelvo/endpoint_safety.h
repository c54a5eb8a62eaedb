#pragma once
// Whether an API endpoint would carry the API key unencrypted over a network.

#include "base/url.h"

namespace zelvo {

// True for plain http to a host that is not loopback (127.0.0.0/8, ::1,
// localhost): the key then travels in the clear.
bool sendsKeyInClear(const base::Url& endpoint);

}  // namespace zelvo
