// Device registration: host facts, the request and the installation row.
#include "service/device_registration.h"

#include <sys/utsname.h>

#include <ctime>
#include <fstream>
#include <sstream>

#include "service/api.h"
#include "store/installation.h"
#include "store/oauth_access_token.h"
#include "util/api_log.h"
#include "util/ids.h"
#include "util/log.h"
#include "util/text.h"

namespace kez::service {
// Collects facts about the host, sends them to the service in one request and stores the
// installation row after a good reply. ReadHostPlatform gets its texts through OsReleaseValue or
// from uname, and OsName then maps the name. InstallKezUserDevice reaches the host through the
// functions in its settings, fills the row first and copies the request from it, so what is sent
// and what is stored agree. An existing device id is carried over, because the notification feed
// is asked for under it.
std::string OsReleaseValue(const std::string& text, const std::string& key) {
  for (const auto& raw : Split(text, "\n")) {
    std::string line = Trim(raw);
    // The "=" belongs to the match: without it, looking for VERSION would also accept a VERSION_ID
    // line. The first matching line wins.
    if (!line.starts_with(key + "=")) continue;
    std::string v = line.substr(key.size() + 1);
    // The size test keeps a lone quote from counting as a pair. The 7 characters "24.04" with
    // quotes become the 5 between them.
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) v = v.substr(1, v.size() - 2);
    return v;
  }
  return {};
}

HostPlatform ReadHostPlatform() {
  HostPlatform p;
  std::ifstream in("/etc/os-release");
  if (in) {
    std::stringstream ss;
    ss << in.rdbuf();
    const std::string text = ss.str();
    p.Name = OsReleaseValue(text, "NAME");
    p.Version = OsReleaseValue(text, "VERSION_ID");
    if (p.Version.empty()) p.Version = OsReleaseValue(text, "VERSION");
  }
  // Name and version are replaced together, so a version from os-release is never paired with a
  // name from uname.
  if (p.Name.empty()) {
    struct utsname uts {};
    if (::uname(&uts) == 0) {
      p.Name = uts.sysname;
      p.Version = uts.release;
    }
  }
  return p;
}

std::string OsName(const std::string& platform_name) {
  if (platform_name == "darwin") return "mac";
  if (platform_name.find("Windows") != std::string::npos) return "windows";
  return platform_name;
}

std::string LocalTimeZoneShortName() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[64];
  // strftime returns 0 when the text does not fit, and the buffer's content is then unspecified,
  // so it must not be returned.
  if (std::strftime(buf, sizeof buf, "%Z", &tm) == 0) return {};
  return buf;
}

void InstallKezUserDevice(const DeviceRegistrationSettings& settings) {
  log::Info("InstallKezUserDevice");
  const int user_id = store::GetCurrentKezUserId();
  auto existing = store::GetCurrentInstallation(user_id);

  store::Installation row;
  // A row made before login is taken over by the current user when it is updated with this id.
  row.KezUserId = user_id;
  if (existing) {
    row.DeviceId = existing->DeviceId;
    row.DeviceToken = existing->DeviceToken;
  } else {
    row.DeviceId = NewTimeUuid();
    row.DeviceToken = row.DeviceId;
  }
  row.AppIdentifier = settings.AppIdentifier;
  row.AppName = settings.AppName;
  row.AppVersion = settings.AppVersion;
  row.DeviceType = "web_client";
  row.LocaleIdentifier = "en-US";
  row.ApiVersion = settings.ApiVersion;
  row.TimeZone = settings.TimeZone ? settings.TimeZone() : std::string();
  const HostPlatform platform = settings.Platform ? settings.Platform() : HostPlatform{};
  row.Os = OsName(platform.Name);
  row.OsVersion = platform.Version;

  InstallationInfo info;
  info.DeviceId = row.DeviceId;
  info.AppIdentifier = row.AppIdentifier;
  info.AppName = row.AppName;
  info.AppVersion = row.AppVersion;
  info.DeviceType = row.DeviceType;
  info.DeviceToken = row.DeviceToken;
  info.LocaleIdentifier = row.LocaleIdentifier;
  info.ApiVersion = row.ApiVersion;
  info.UserId = user_id;
  info.TimeZone = row.TimeZone;
  info.Os = row.Os;
  info.OsVersion = row.OsVersion;
  auto reply = AddInstallation(info);
  if (!reply.Ok()) {
    LogApiResponse("error", "POST", "/installation", reply.Error ? reply.Error->ErrorDescription : "", reply.Status);
    // Nothing is stored on failure, so a device id made in this run is dropped and the next try
    // makes another.
    return;
  }
  row.ServerId = static_cast<int>(reply.Value->Id);
  if (existing) {
    log::Info("Updating device info");
    // The row was built afresh, so it needs the stored row's id for the update to find it.
    row.Id = existing->Id;
    (void)store::UpdateInstallationById(row);
  } else {
    log::Info("Creating new device");
    (void)store::AddInstallation(row);
  }
  LogApiResponse("success", "POST", "/installation", "", reply.Status);
}

}  // namespace kez::service
