// The rotating log file: "kez.log" in the per-user log folder, rotated at midnight and by size,
// rotated files kept read-only for seven days; a size rotation starts the new file with a banner.
#pragma once
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "util/clock.h"
#include "util/log.h"
#include "util/result.h"

namespace kez::app {

// Settings of the file writer, read from a JSON object; the defaults are those of the writer kind.
struct FileLogSettings {
  std::string filename;
  int64_t maxlines = 0;
  int64_t maxsize = 0;
  bool daily = true;
  int64_t maxdays = 7;
  bool rotate = true;
  int level = log::kDebug;
  std::string perm = "0660";
};

// Decodes the settings text over the defaults.
Result<FileLogSettings> ParseFileLogSettings(const std::string& json_text);

class FileLogWriter : public log::Writer {
 public:
  // `midnight_timer` off leaves the midnight check to the caller (MidnightCheck), for tests.
  explicit FileLogWriter(std::shared_ptr<Clock> clock = Clock::System(), bool midnight_timer = true);
  ~FileLogWriter() override;
  FileLogWriter(const FileLogWriter&) = delete;
  FileLogWriter& operator=(const FileLogWriter&) = delete;

  Status Init(const std::string& json_settings);
  Status Write(std::chrono::system_clock::time_point when, const std::string& message, int level) override;
  void Flush() override;
  void Destroy();
  void SetRotateCallback(std::function<std::string()> callback);

  // What the midnight timer runs: rotates, without a banner, when the day has changed.
  void MidnightCheck();
  // Waits until the deletion of old files started by the last rotation is over.
  void WaitForCleanup();

  int64_t LineCount() const;
  int64_t ByteCount() const;
  const FileLogSettings& Settings() const { return settings_; }

 private:
  Status OpenLocked();
  Status RotateLocked(std::chrono::system_clock::time_point when);
  bool DueLocked(int day) const;
  std::string RotatedNameLocked(std::chrono::system_clock::time_point when) const;
  Status WriteLocked(const std::string& text);
  void StartCleanup();
  void DeleteOldFiles();
  void TimerLoop(std::stop_token stop);

  std::shared_ptr<Clock> clock_;
  bool midnight_timer_;
  FileLogSettings settings_;
  std::string base_path_;  // file name without its extension
  std::string extension_;  // ".log" when the name has none
  unsigned file_mode_ = 0660;

  mutable std::shared_mutex mu_;
  int fd_ = -1;
  int64_t lines_ = 0;
  int64_t bytes_ = 0;
  int open_day_ = 0;
  std::chrono::system_clock::time_point opened_at_{};
  std::function<std::string()> callback_;

  // The midnight timer: re-armed at each opening. Lock order: mu_ before timer_mu_.
  std::mutex timer_mu_;
  std::condition_variable_any timer_cv_;
  uint64_t timer_generation_ = 0;
  std::chrono::system_clock::time_point timer_opened_at_{};  // copy of opened_at_ under timer_mu_
  std::jthread timer_;

  std::mutex cleanup_mu_;
  std::jthread cleanup_;
};

// Attaches a writer of the named kind ("file" is the only kind) to the process-wide logger with
// the first settings text ("{}" when none) and the rotation callback.
Status SetLoggerWithLogRotateCallback(const std::string& adapter_name, std::function<std::string()> callback,
                                      const std::vector<std::string>& settings,
                                      std::shared_ptr<Clock> clock = Clock::System());

// The banner that starts the log and every file begun by a size rotation.
std::string logDeviceInfo();
// Parts of the banner from the given sources; cpuinfo holds the error when it could not be read.
std::string DeviceBanner(const std::string& app_name, const std::string& version, const std::string& os_release,
                         const std::string& kernel_release, const Result<std::string>& cpuinfo);

// The text after the device banner at a rotation (the account summary of the mail store).
void SetRotateBannerSuffix(std::function<std::string()> suffix);
std::string logRotateBanner();

// The settings text the program gives the file writer for the log folder.
std::string LogFileSettingsText(const std::filesystem::path& log_dir);
// Attaches the log file under "file" when the log is switched on.
Status initLogger(const std::filesystem::path& log_dir);

}  // namespace kez::app
