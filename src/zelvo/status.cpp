/*
 * Maps a status code to success or to a fixed error text, using an exact list of codes.
 */
#include "zelvo/status.h"

namespace zelvo {

base::Status validateResponse(long statusCode) {
  // Success is not the whole 2xx range: 202, for example, reaches the default branch and fails.
  switch (statusCode) {
    case 200:
    case 201:
    case 204:
      return base::ok();
    case 401:
      return base::fail("Authorization failed! Check the API key to be valid.");
    case 403:
      return base::fail("Bad request! Check your request parameters to be valid.");
    case 404:
      return base::fail("Not found! Resource does not exist or expired.");
    default:
      return base::failf("Unknown error! Request failed for an unknown error. (%d)", statusCode);
  }
}

base::Status validateResponse(const Response& response) { return validateResponse(response.statusCode); }

}  // namespace zelvo
