// Device registration against the fake service: the body sent, the time-based device id kept
// across runs and logins, the operating-system mapping, and a refused registration.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "identity_fixture.h"
#include "service/device_registration.h"
#include "store/installation.h"
#include "store/oauth_access_token.h"

namespace kez::service::testing {
namespace {

// The tests run the registration with fixed settings, then compare the bodies the fake received
// with the installation row left in the store. That row carries the device id from one run to the
// next, so most checks come down to which row is found and whether its id stays the same. Posts
// and Rows give the two sides: what was sent, and what was kept.
class DeviceRegistrationTest : public IdentityTest {
 protected:
  DeviceRegistrationSettings Settings(const std::string& platform = "Windows 10 Pro") {
    DeviceRegistrationSettings s;
    s.AppIdentifier = "com.example.client";
    s.AppName = "Kestrune";
    s.AppVersion = "2.2.3";
    s.ApiVersion = "1.0";
    // The platform is captured by value because the function is called after this parameter is
    // gone.
    s.Platform = [platform] { return HostPlatform{platform, "10.0.19045"}; };
    s.TimeZone = [] { return std::string("CET"); };
    return s;
  }
  std::vector<nlohmann::json> Posts() {
    std::vector<nlohmann::json> out;
    for (const auto& r : fake->RequestsTo("POST", "installation")) out.push_back(nlohmann::json::parse(r.body));
    return out;
  }
  static int64_t Rows() {
    auto n = db::QueryTotal("SELECT COUNT(*) AS total FROM installation");
    // A failed query gives -1, which matches no expected count.
    return n ? *n : -1;
  }
};

TEST_F(DeviceRegistrationTest, RegistersWithATimeBasedIdKeptAcrossRuns) {
  InstallKezUserDevice(Settings());
  auto posts = Posts();
  ASSERT_EQ(posts.size(), 1u);
  const auto& body = posts[0];
  const std::string id = body["device_id"];
  // Canonical text of an RFC 4122 version 1 UUID.
  ASSERT_EQ(id.size(), 36u);
  // In the 36-character form the dashes stand at 8, 13, 18 and 23, so index 14 is the version
  // digit and index 19 the variant digit, which is 8, 9, a or b.
  EXPECT_EQ(id[14], '1') << id;
  EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
  EXPECT_EQ(body["device_token"], id);
  EXPECT_EQ(body["device_type"], "web_client");
  EXPECT_EQ(body["locale_identifier"], "en-US");
  EXPECT_EQ(body["os"], "windows");
  EXPECT_EQ(body["os_version"], "10.0.19045");
  EXPECT_EQ(body["time_zone"], "CET");
  EXPECT_EQ(body["app_identifier"], "com.example.client");
  EXPECT_EQ(body["app_version"], "2.2.3");
  EXPECT_EQ(body["api_version"], "1.0");
  // The user id is sent as text, not as a number.
  EXPECT_EQ(body["user_id"], "7");

  auto row = store::GetInstallationByKezId(7);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->DeviceId, id);
  EXPECT_EQ(row->ServerId, 91);
  EXPECT_EQ(row->Os, "windows");
  EXPECT_EQ(row->TimeZone, "CET");

  // A second run registers the same device again and makes no new row.
  InstallKezUserDevice(Settings());
  // Refilling posts ends the life of what body refers to, so only the copied id is used from here
  // on.
  posts = Posts();
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_EQ(posts[1]["device_id"], id);
  EXPECT_EQ(posts[1]["device_token"], id);
  EXPECT_EQ(Rows(), 1);
}

TEST_F(DeviceRegistrationTest, TheRowMadeBeforeLoginIsTakenOverByTheFirstLogin) {
  store::ClearOauthAccessToken();
  InstallKezUserDevice(Settings());
  // A row made without a login is filed under user id 0.
  auto anonymous = store::GetInstallationByKezId(0);
  ASSERT_TRUE(anonymous);
  EXPECT_EQ(Posts()[0].count("user_id"), 0u) << "no user id before login";

  store::SetCurrentOauthAccessToken(login_);
  InstallKezUserDevice(Settings());
  auto own = store::GetInstallationByKezId(7);
  ASSERT_TRUE(own);
  // The same row id and device id show that the login changed the owner of the row and did not
  // copy it.
  EXPECT_EQ(own->Id, anonymous->Id);
  EXPECT_EQ(own->DeviceId, anonymous->DeviceId);
  EXPECT_EQ(Rows(), 1);
}

TEST_F(DeviceRegistrationTest, ARefusedRegistrationStoresNothing) {
  // Given without a count, this override lasts until ClearOverrides.
  fake->Override("POST", "installation", 422, R"({"error":"invalid","error_description":"bad device"})");
  InstallKezUserDevice(Settings());
  EXPECT_EQ(Rows(), 0);
  fake->ClearOverrides();
  InstallKezUserDevice(Settings());
  auto posts = Posts();
  // The refused request is in the fake's log too, so both ids can be compared.
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_NE(posts[0]["device_id"], posts[1]["device_id"]) << "with no row kept, the next attempt takes a new id";
  EXPECT_EQ(Rows(), 1);
}

TEST(OsNames, PlatformNameMapping) {
  struct Row {
    std::string platform, os;
  };
  // The match is case-sensitive: "darwin" becomes mac while "Darwin" stays. A name with "Windows"
  // in it becomes windows, and the other names pass through unchanged.
  for (const auto& row : std::vector<Row>{{"darwin", "mac"},
                                          {"Darwin", "Darwin"},
                                          {"Microsoft Windows 11 Home", "windows"},
                                          {"Windows", "windows"},
                                          {"Debian GNU/Linux", "Debian GNU/Linux"},
                                          {"", ""}}) {
    EXPECT_EQ(OsName(row.platform), row.os) << row.platform;
  }
  // These two read the real host, so no more than a non-empty answer can be expected.
  EXPECT_FALSE(ReadHostPlatform().Name.empty());
  EXPECT_FALSE(LocalTimeZoneShortName().empty());
}

}  // namespace
}  // namespace kez::service::testing
