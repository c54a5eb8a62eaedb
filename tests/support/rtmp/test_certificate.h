#pragma once
// A self-signed certificate and its key made for a test (EC P-256), written
// as PEM files.

#include <string>

namespace rtmptest {

// Writes DIR/NAME.crt and DIR/NAME.key for the common name NAME; false on failure.
bool writeTestCertificate(const std::string& dir, const std::string& name);

}  // namespace rtmptest
