// Registration of this device with the service: one installation row per service user (or one
// made before any login) whose time-based device id names the device's notification feed.
#pragma once
#include <functional>
#include <string>

namespace kez::service {

struct HostPlatform {
  std::string Name;     // the operating system's product name
  std::string Version;  // its version text
};
// The value of KEY=value or KEY="value" in an os-release text; empty when the key is missing.
std::string OsReleaseValue(const std::string& text, const std::string& key);
// The host's platform from /etc/os-release (NAME, then VERSION_ID or VERSION), else from uname.
HostPlatform ReadHostPlatform();
// "mac" for exactly "darwin", "windows" for a name containing "Windows", else the name itself.
std::string OsName(const std::string& platform_name);
// The short name of the local time zone in effect now ("UTC", "CET", "EDT" ...).
std::string LocalTimeZoneShortName();

struct DeviceRegistrationSettings {
  std::string AppIdentifier;
  std::string AppName;
  std::string AppVersion;
  std::string ApiVersion;
  // The host facilities; tests replace them.
  std::function<HostPlatform()> Platform = ReadHostPlatform;
  std::function<std::string()> TimeZone = LocalTimeZoneShortName;
};

// Registers this device for the current user (0 before any login) with the device id and token
// of the user's row, else of the row made before login, else a new time-based UUID; stores the
// row only when the service accepted it (201).
void InstallKezUserDevice(const DeviceRegistrationSettings& settings);

}  // namespace kez::service
