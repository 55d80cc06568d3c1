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

// Made once per process (on first use) in the temporary folder ($TMPDIR, else /tmp) and removed
// at exit.
Result<TestCa> SharedTestCa();

// Removes the shared CA's folder now, for a process that ends without running its exit handlers
// (on a signal). Nothing may use the CA afterwards.
void RemoveSharedTestCa();

}  // namespace kez::fakes
