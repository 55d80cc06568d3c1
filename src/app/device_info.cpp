// The device banner of the log: product, version, operating system and processor.
#include <sys/utsname.h>

#include "app/config.h"
#include "app/log_file.h"
#include "service/device_registration.h"
#include "util/files.h"
#include "util/text.h"

namespace kez::app {
namespace {

// The value of "key : value" in the first processor block of a cpuinfo text.
std::string FirstCpuValue(const std::string& text, const std::string& key) {
  // Reads only up to the first blank line, so on a machine with several processors the value comes
  // from the first one. Only the first colon separates key from value: "model name : A: B" gives
  // "A: B".
  for (const auto& raw : Split(text, "\n")) {
    if (Trim(raw).empty()) break;  // end of the first processor's block
    auto colon = raw.find(':');
    if (colon == std::string::npos) continue;
    if (Trim(raw.substr(0, colon)) == key) return Trim(raw.substr(colon + 1));
  }
  // A key that is absent gives an empty value, and the banner then shows its label with nothing
  // after it.
  return {};
}

}  // namespace

std::string DeviceBanner(const std::string& app_name, const std::string& version, const std::string& os_release,
                         const std::string& kernel_release, const Result<std::string>& cpuinfo) {
  const std::string rule = "===================================";
  std::string os = service::OsReleaseValue(os_release, "NAME");
  if (os.empty()) os = "Linux";
  std::string os_version = service::OsReleaseValue(os_release, "VERSION");
  if (os_version.empty()) os_version = service::OsReleaseValue(os_release, "VERSION_ID");
  // The kernel release joins whatever version was found: "12" and "6.1.0" give "12, kernel 6.1.0",
  // while no version gives "kernel 6.1.0".
  if (!kernel_release.empty()) os_version += (os_version.empty() ? "kernel " : ", kernel ") + kernel_release;

  std::string out = rule + "\r\n";
  out += "Application name: " + app_name + "\r\n";
  out += "AppVersion: " + version + "\r\n";
  out += "OS: " + os + "\r\n";
  out += "OS version: " + os_version + "\r\n";
  // A failed read is stated in the banner; text that was read but has no "processor" entry adds no
  // processor lines at all.
  if (!cpuinfo) {
    out += "cpu info loading failed\r\n";
  } else if (cpuinfo->find("processor") != std::string::npos) {
    out += "Device Model: " + FirstCpuValue(*cpuinfo, "model name") + "\r\n";
    out += "Device vendorId: " + FirstCpuValue(*cpuinfo, "vendor_id") + "\r\n";
  }
  out += rule + "\r\n";
  return out;
}

std::string logDeviceInfo() {
  auto os_release = ReadFile("/etc/os-release");
  struct utsname uts {};
  // When uname fails the release stays empty, and DeviceBanner leaves the kernel part out.
  std::string kernel = ::uname(&uts) == 0 ? std::string(uts.release) : std::string();
  return DeviceBanner(Config.AppName, Config.Version, os_release ? *os_release : std::string(), kernel,
                      ReadFile("/proc/cpuinfo"));
}

}  // namespace kez::app
