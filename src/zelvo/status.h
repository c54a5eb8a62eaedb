#pragma once
// The platform's classification of HTTP status codes.

#include "base/result.h"
#include "zelvo/request.h"

namespace zelvo {

// 200, 201, 204: no error; 401, 403, 404 and every other code: the platform's
// fixed messages (the last one carries the code).
base::Status validateResponse(long statusCode);
base::Status validateResponse(const Response& response);

}  // namespace zelvo
