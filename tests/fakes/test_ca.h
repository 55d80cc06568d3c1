// A certificate authority made at test time with the openssl tool, and a server certificate
// it signed for 127.0.0.1 and localhost, so fakes can speak real HTTPS.
#pragma once
#include <string>

#include "util/result.h"

namespace kez::fakes {

struct TestCa {
  std::string dir;          // private temporary folder holding the files below
  std::string ca_cert;      // PEM; what clients trust
  std::string server_cert;  // PEM, signed by the CA, for IP 127.0.0.1 and DNS localhost
  std::string server_key;   // PEM
};

// Made once per process (on first use) and removed at exit.
Result<TestCa> SharedTestCa();

}  // namespace kez::fakes
