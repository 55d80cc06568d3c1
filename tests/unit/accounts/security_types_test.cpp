// How a security type turns into a way of connecting, by where the type came from.
#include <gtest/gtest.h>

#include "accounts/autoconfig.h"
#include "accounts/imap_dial.h"

namespace kez::accounts {
namespace {

TEST(SecurityTypes, DialPlanByTypeAndOrigin) {
  struct Case {
    std::string type;
    SecurityOrigin origin;
    bool implicit_tls, starttls, verify;
  };
  const auto U = SecurityOrigin::User, C = SecurityOrigin::Catalogue;
  const Case cases[] = {
      {"None", U, false, false, false},
      {"plain", U, false, false, false},
      {"NONE", U, false, false, false},
      {"SSL/TLS", U, true, false, true},
      {"SSL/TLS (Accept all certificates)", U, true, false, false},
      {"ssl_accept_all", U, true, false, true},  // a legacy word is not the user's choice to skip checks
      {"STARTTLS", U, false, true, true},
      {"STARTTLS (Accept all certificates)", U, false, true, false},
      {"", U, true, false, true},
      // From the catalogue or the service: never in the clear, never unchecked.
      {"None", C, false, true, true},
      {"plain", C, false, true, true},
      {"", C, false, true, true},
      {"SSL", C, true, false, true},
      {"SSL/TLS (Accept all certificates)", C, true, false, true},
      {"STARTTLS (Accept all certificates)", C, false, true, true},
  };
  for (const auto& c : cases) {
    ImapDialPlan p = PlanImapDial(c.type, c.origin);
    EXPECT_EQ(p.implicit_tls, c.implicit_tls) << c.type;
    EXPECT_EQ(p.starttls, c.starttls) << c.type;
    EXPECT_EQ(p.verify, c.verify) << c.type;
  }
}

TEST(SecurityTypes, CatalogueTypesAreStoredAsCheckedTls) {
  const std::pair<std::string, std::string> cases[] = {
      {"SSL", "SSL/TLS"},           {"ssl", "SSL/TLS"},       {"SSL/TLS (Accept all certificates)", "SSL/TLS"},
      {"STARTTLS", "STARTTLS"},     {"starttls", "STARTTLS"}, {"STARTTLS (Accept all certificates)", "STARTTLS"},
      {"plain", "STARTTLS"},        {"None", "STARTTLS"},     {"", "STARTTLS"},
  };
  for (const auto& [given, stored] : cases) {
    EXPECT_EQ(SecurityTypeFromCatalogue(given), stored) << given;
    // What is stored dials the same way as a user's choice as it did from the catalogue.
    ImapDialPlan as_user = PlanImapDial(stored, SecurityOrigin::User);
    ImapDialPlan as_catalogue = PlanImapDial(given, SecurityOrigin::Catalogue);
    EXPECT_EQ(as_user.implicit_tls, as_catalogue.implicit_tls) << given;
    EXPECT_EQ(as_user.starttls, as_catalogue.starttls) << given;
    EXPECT_TRUE(as_user.verify) << given;
  }
}

}  // namespace
}  // namespace kez::accounts
