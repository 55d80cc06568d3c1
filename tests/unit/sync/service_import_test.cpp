// The pure helpers of the service-held import: the Date of an imported message in the zone the
// service wrote, and which password-file addresses are fetched at all.
#include "sync/service_import.h"

#include <gtest/gtest.h>

namespace kez::sync {
namespace {

TEST(ServiceImport, DateKeepsTheServicesZone) {
  struct Case {
    std::string in, out;
  };
  const std::vector<Case> cases = {
      {"2024-03-05T10:20:30+01:00", "Tue, 05 Mar 2024 10:20:30 +0100"},
      {"2024-03-05T10:20:30Z", "Tue, 05 Mar 2024 10:20:30 +0000"},
      // Fractions are dropped; a negative zone with minutes stays as written.
      {"2023-12-31T23:59:59.750-03:30", "Sun, 31 Dec 2023 23:59:59 -0330"},
      {"2024-02-29T00:00:00+14:00", "Thu, 29 Feb 2024 00:00:00 +1400"},
      {"", ""},
      {"2024-03-05 10:20", ""},
      {"2024-03-05T10:20:30+0100", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(Rfc5322FromRfc3339(c.in), c.out) << c.in;
}

TEST(ServiceImport, PasswordFileOnlyFromTheServicesOwnOrigin) {
  const std::string base = "https://api.example.com:8443/v2/";
  struct Case {
    std::string address, url;
  };
  const std::vector<Case> cases = {
      {"files/a.enc", "https://api.example.com:8443/v2/files/a.enc"},
      {"/files/a.enc", "https://api.example.com:8443/v2/files/a.enc"},
      {"https://api.example.com:8443/other/a.enc", "https://api.example.com:8443/other/a.enc"},
      {"HTTPS://API.example.com:8443/x", "HTTPS://API.example.com:8443/x"},
      {"https://api.example.com/x", ""},  // another port
      {"http://api.example.com:8443/x", ""},
      {"https://evil.example.net/x", ""},
      {"https://api.example.com.evil.net:8443/x", ""},
      {"//evil.example.net/x", ""},
      {"ftp://api.example.com:8443/x", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ServicePasswordFileUrl(c.address, base), c.url) << c.address;
  // A service reached over plain http gives no password file at all.
  EXPECT_EQ(ServicePasswordFileUrl("files/a.enc", "http://api.example.com/"), "");
}

}  // namespace
}  // namespace kez::sync
