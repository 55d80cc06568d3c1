// The rotating log-file writer and its attachment to the process-wide logger.
#include "app/log_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <nlohmann/json.hpp>

#include "app/config.h"
#include "util/text.h"

namespace kez::app {
namespace {

namespace fs = std::filesystem;
using TimePoint = std::chrono::system_clock::time_point;

std::tm LocalTm(TimePoint t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  // The reentrant form fills the caller's own struct, so threads logging at once do not share a
  // result buffer.
  localtime_r(&tt, &tm);
  return tm;
}

int DayOfMonth(TimePoint t) { return LocalTm(t).tm_mday; }

std::string DateText(TimePoint t) {
  std::tm tm = LocalTm(t);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
  return buf;
}

// The start of the next local day after `t`.
TimePoint NextMidnight(TimePoint t) {
  std::tm tm = LocalTm(t);
  // mktime normalises the overflow: 31 January becomes 32 January and then 1 February.
  tm.tm_mday += 1;
  tm.tm_hour = tm.tm_min = tm.tm_sec = 0;
  // Lets mktime work out whether daylight saving applies at that midnight, which may differ from
  // the state at `t`.
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

// Writes of rotation banners may themselves log; those nested lines never start a rotation.
thread_local bool t_in_banner = false;

// Guards g_banner_suffix, which is set and read from different functions.
std::mutex g_suffix_mu;
std::function<std::string()> g_banner_suffix;

}  // namespace

Result<FileLogSettings> ParseFileLogSettings(const std::string& json_text) {
  // With exceptions off, malformed text gives a discarded value that the next line catches; a key
  // of the wrong type throws in get and is caught below.
  nlohmann::json doc = nlohmann::json::parse(json_text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return Fail(ErrorKind::Parse, "log settings are not a JSON object");
  FileLogSettings s;
  try {
    // A key that is absent leaves the default of FileLogSettings in place.
    if (doc.contains("filename")) s.filename = doc["filename"].get<std::string>();
    if (doc.contains("maxlines")) s.maxlines = doc["maxlines"].get<int64_t>();
    if (doc.contains("maxsize")) s.maxsize = doc["maxsize"].get<int64_t>();
    if (doc.contains("daily")) s.daily = doc["daily"].get<bool>();
    if (doc.contains("maxdays")) s.maxdays = doc["maxdays"].get<int64_t>();
    if (doc.contains("rotate")) s.rotate = doc["rotate"].get<bool>();
    if (doc.contains("level")) s.level = doc["level"].get<int>();
    if (doc.contains("perm")) s.perm = doc["perm"].get<std::string>();
  } catch (const nlohmann::json::exception& e) {
    return Fail(ErrorKind::Parse, std::string("log settings: ") + e.what());
  }
  return s;
}

FileLogWriter::FileLogWriter(std::shared_ptr<Clock> clock, bool midnight_timer)
    : clock_(std::move(clock)), midnight_timer_(midnight_timer) {}

// The order matters: the timer thread can rotate and so start a cleanup, so it is joined first,
// then the cleanup, and the descriptor is closed last.
FileLogWriter::~FileLogWriter() {
  if (timer_.joinable()) {
    timer_.request_stop();
    timer_cv_.notify_all();
    timer_.join();
  }
  WaitForCleanup();
  Destroy();
}

Status FileLogWriter::Init(const std::string& json_settings) {
  auto parsed = ParseFileLogSettings(json_settings);
  if (!parsed) return Fail(parsed.error());
  if (parsed->filename.empty()) return Fail(ErrorKind::Invalid, "jsonconfig must have filename");
  std::string perm = parsed->perm;
  char* end = nullptr;
  errno = 0;
  // The whole text must be octal: "0600" is read to its end, while "0680" stops at the 8 and is
  // refused. The checks come before any member changes, so refused settings leave the writer as it
  // was.
  unsigned long mode = std::strtoul(perm.c_str(), &end, 8);
  if (perm.empty() || errno != 0 || *end != '\0' || mode > 07777) {
    return Fail(ErrorKind::Invalid, Sprintf("log settings: perm %q is not an octal mode", perm));
  }
  std::unique_lock lk(mu_);
  settings_ = *parsed;
  file_mode_ = static_cast<unsigned>(mode);
  fs::path name(settings_.filename);
  // "logs/kez.log" splits into "logs/kez" and ".log". A name without an extension keeps its own
  // name for the current file, and ".log" is used for the rotated ones.
  extension_ = name.extension().string();
  if (extension_.empty()) {
    base_path_ = settings_.filename;
    extension_ = ".log";
  } else {
    base_path_ = settings_.filename.substr(0, settings_.filename.size() - extension_.size());
  }
  return OpenLocked();
}

// The caller holds mu_ exclusively. The new descriptor is opened before the old one is closed, so
// a failed open leaves the old one in place.
Status FileLogWriter::OpenLocked() {
  // The umask can cut the mode given here, and an existing file ignores it, so fchmod sets it once
  // more on the descriptor.
  int fd = ::open(settings_.filename.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, file_mode_);
  if (fd < 0) return Fail(ErrorKind::Io, "open " + settings_.filename + ": " + std::strerror(errno));
  ::fchmod(fd, file_mode_);
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return Fail(ErrorKind::Io, Sprintf("get stat err: %s", std::strerror(errno)));
  // Starts from the size already on disk, so a restart goes on counting towards maxsize instead of
  // beginning at zero.
  bytes_ = st.st_size;
  opened_at_ = clock_->Now();
  open_day_ = DayOfMonth(opened_at_);
  lines_ = 0;
  if (settings_.daily && midnight_timer_) {
    {
      // Lock order is mu_ first, then timer_mu_. The raised generation tells TimerLoop that its
      // deadline belongs to an earlier file.
      std::lock_guard tl(timer_mu_);
      timer_opened_at_ = opened_at_;
      ++timer_generation_;
    }
    timer_cv_.notify_all();
    // The thread is started by the first open only; later openings just wake it.
    if (!timer_.joinable()) timer_ = std::jthread([this](std::stop_token stop) { TimerLoop(stop); });
  }
  if (bytes_ > 0) {
    // The log descriptor is write-only, so counting the existing lines needs a second one.
    int rfd = ::open(settings_.filename.c_str(), O_RDONLY | O_CLOEXEC);
    if (rfd < 0) return Fail(ErrorKind::Io, "read " + settings_.filename + ": " + std::strerror(errno));
    char buf[32768];
    for (;;) {
      ssize_t n = ::read(rfd, buf, sizeof buf);
      if (n < 0) {
        if (errno == EINTR) continue;
        std::string err = std::strerror(errno);
        ::close(rfd);
        return Fail(ErrorKind::Io, "read " + settings_.filename + ": " + err);
      }
      if (n == 0) break;
      for (ssize_t i = 0; i < n; ++i) lines_ += buf[i] == '\n';
    }
    ::close(rfd);
  }
  return Ok();
}

// A limit of zero or less is off. The test runs before a line is written, so a file can pass
// maxsize by the length of its last line.
bool FileLogWriter::DueLocked(int day) const {
  return (settings_.maxlines > 0 && lines_ >= settings_.maxlines) ||
         (settings_.maxsize > 0 && bytes_ >= settings_.maxsize) || (settings_.daily && day != open_day_);
}

// Returns an empty name when the numbers 001 to 999 of that date are all taken.
std::string FileLogWriter::RotatedNameLocked(TimePoint when) const {
  std::error_code ec;
  auto numbered = [&](const std::string& date) -> std::string {
    for (int n = 1; n <= 999; ++n) {
      std::string name = base_path_ + "." + date + "." + Sprintf("%03d", n) + extension_;
      if (!fs::exists(name, ec)) return name;
    }
    return {};
  };
  // With a line or size limit several files can fall on one day, so the name is numbered from the
  // start and dated by `when`: "logs/kez.2024-03-05.001.log". With daily rotation alone it carries
  // the day the file was opened and gets a number only if the plain name exists.
  if (settings_.maxlines > 0 || settings_.maxsize > 0) return numbered(DateText(when));
  std::string plain = base_path_ + "." + DateText(opened_at_) + extension_;
  if (!fs::exists(plain, ec)) return plain;
  return numbered(DateText(opened_at_));
}

// The caller holds mu_ exclusively. A missing file or a failed rename is remembered and returned
// only after the reopening, so that the writer has a file to go on with.
Status FileLogWriter::RotateLocked(TimePoint when) {
  std::string step_error;
  std::error_code ec;
  if (!fs::exists(settings_.filename, ec)) {
    step_error = settings_.filename + ": no such file";
  } else {
    std::string target = RotatedNameLocked(when);
    // Leaves before the descriptor is closed, so lines keep going to the current file.
    if (target.empty()) {
      return Fail(ErrorKind::Io, Sprintf("Rotate: Cannot find free log number to rename %s", settings_.filename));
    }
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    if (::rename(settings_.filename.c_str(), target.c_str()) != 0) {
      step_error = std::strerror(errno);
    } else {
      // A rotated file is read-only: the current file's mode without its write bits.
      ::chmod(target.c_str(), file_mode_ & ~0222u);
    }
  }
  // After a failed rename this opens the same file again and appends to it.
  auto opened = OpenLocked();
  StartCleanup();
  if (!opened) return Fail(ErrorKind::Io, Sprintf("Rotate StartLogger: %s", opened.error().message));
  if (!step_error.empty()) return Fail(ErrorKind::Io, Sprintf("Rotate: %s", step_error));
  return Ok();
}

Status FileLogWriter::WriteLocked(const std::string& text) {
  if (fd_ < 0) return Fail(ErrorKind::Io, "log file is not open");
  size_t off = 0;
  // write may take only part of the text or be interrupted by a signal, so the loop goes on from
  // the offset reached.
  while (off < text.size()) {
    ssize_t n = ::write(fd_, text.data() + off, text.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrorKind::Io, "write " + settings_.filename + ": " + std::strerror(errno));
    }
    off += static_cast<size_t>(n);
  }
  lines_ += 1;
  bytes_ += static_cast<int64_t>(text.size());
  return Ok();
}

Status FileLogWriter::Write(TimePoint when, const std::string& message, int level) {
  // Higher numbers are dropped here, and a dropped message counts as success.
  if (level > settings_.level) return Ok();
  std::string line = log::TimeHeader(when) + message + "\n";
  int day = DayOfMonth(when);
  bool due = false;
  // Lines logged while the banner is being made skip this check; otherwise they would ask for a
  // banner again, without end.
  if (settings_.rotate && !t_in_banner) {
    // A shared lock is enough for this first look, and the answer may be out of date once it is
    // released.
    std::shared_lock lk(mu_);
    due = DueLocked(day);
  }
  if (!due) {
    std::unique_lock lk(mu_);
    return WriteLocked(line);
  }
  // The banner may read the database or log on its own; it is made before the lock is taken.
  std::function<std::string()> callback;
  {
    std::shared_lock lk(mu_);
    callback = callback_;
  }
  std::string banner;
  if (callback) {
    t_in_banner = true;
    banner = callback();
    t_in_banner = false;
  }
  std::unique_lock lk(mu_);
  bool rotated = false;
  // Asked again under the exclusive lock, because another thread may have rotated in the meantime.
  // In that case the banner made above is thrown away and only the line is written.
  if (DueLocked(day)) {
    auto st = RotateLocked(when);
    if (st) {
      rotated = true;
    } else {
      // Goes to standard error because mu_ is held here, and a log call could come back into Write
      // and wait for it forever.
      std::fprintf(stderr, "%s", Sprintf("FileLogWriter(%q): %s\n", settings_.filename, st.error().message).c_str());
    }
  }
  // The banner is the first text of the new file, and its own write error does not keep the line
  // from being written.
  if (rotated && callback) (void)WriteLocked(banner);
  return WriteLocked(line);
}

// Rotates a file that receives no lines over midnight. No banner is made on this path, and a
// closed writer is left alone.
void FileLogWriter::MidnightCheck() {
  std::unique_lock lk(mu_);
  if (fd_ < 0) return;
  TimePoint now = clock_->Now();
  if (!DueLocked(DayOfMonth(now))) return;
  auto st = RotateLocked(now);
  if (!st) std::fprintf(stderr, "%s", Sprintf("FileLogWriter(%q): %s\n", settings_.filename, st.error().message).c_str());
}

// Sleeps until just after the midnight that follows the file's opening, then calls MidnightCheck.
// timer_mu_ is held except during that call and while waiting.
void FileLogWriter::TimerLoop(std::stop_token stop) {
  std::unique_lock tl(timer_mu_);
  uint64_t generation = timer_generation_;
  TimePoint base = timer_opened_at_;
  while (!stop.stop_requested()) {
    // The small addition puts the wake-up inside the new day, where the day comparison in
    // DueLocked can see the change.
    TimePoint deadline = NextMidnight(base) + std::chrono::nanoseconds(100);
    // The deadline is on the writer's clock; the wait is on the system clock by the same distance.
    auto wait_until = std::chrono::system_clock::now() + (deadline - clock_->Now());
    // Ends early on a stop request or when a new file was opened; false means that the deadline
    // passed with the same file still open.
    bool reopened = timer_cv_.wait_until(tl, stop, wait_until, [&] { return timer_generation_ != generation; });
    if (stop.stop_requested()) return;
    if (!reopened) {
      // MidnightCheck takes mu_ and may reach OpenLocked, which takes timer_mu_; keeping it here
      // would deadlock.
      tl.unlock();
      MidnightCheck();
      tl.lock();
    }
    if (timer_generation_ != generation) {
      // A new file was opened (by a write or by the check above): count from its opening.
      generation = timer_generation_;
      base = timer_opened_at_;
    } else {
      // Nothing rotated (the clock had not reached the new day): count from now.
      base = clock_->Now();
    }
  }
}

void FileLogWriter::StartCleanup() {
  std::lock_guard lk(cleanup_mu_);
  // Joins the previous cleanup first, so two never run at once; a rotation waits here if the
  // earlier one is still working.
  if (cleanup_.joinable()) cleanup_.join();
  cleanup_ = std::jthread([this] { DeleteOldFiles(); });
}

void FileLogWriter::WaitForCleanup() {
  std::lock_guard lk(cleanup_mu_);
  if (cleanup_.joinable()) cleanup_.join();
}

// Must not take mu_: RotateLocked holds it while StartCleanup joins this thread.
void FileLogWriter::DeleteOldFiles() {
  fs::path base(base_path_);
  // A bare file name has no parent path, so the current folder is searched.
  fs::path dir = base.parent_path().empty() ? fs::path(".") : base.parent_path();
  std::string prefix = base.filename().string();
  // With maxdays 7 the cutoff lies 168 hours back; a file changed exactly then is kept.
  auto cutoff = clock_->Now() - std::chrono::hours(24) * settings_.maxdays;
  std::error_code ec;
  fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec);
  if (ec) return;
  for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) return;
    const fs::path path = it->path();
    std::error_code fec;
    if (!it->is_regular_file(fec) || fec) continue;
    std::string name = path.filename().string();
    // Candidates are matched by the start and end of their name, in subfolders too: "kez" and
    // ".log" take in "kez.2024-03-05.001.log".
    if (!name.starts_with(prefix) || !name.ends_with(extension_)) continue;
    auto mtime = fs::last_write_time(path, fec);
    if (fec) {
      std::fprintf(stderr, "Unable to delete old log '%s', error: %s\n", path.c_str(), fec.message().c_str());
      continue;
    }
    auto modified = std::chrono::file_clock::to_sys(mtime);
    if (modified >= cutoff) continue;
    // A file that is already gone gives false without an error and is not reported.
    if (!fs::remove(path, fec) && fec) {
      std::fprintf(stderr, "Unable to delete old log '%s', error: %s\n", path.c_str(), fec.message().c_str());
    }
  }
}

void FileLogWriter::Flush() {
  // The shared lock keeps the descriptor from being closed or replaced during fsync.
  std::shared_lock lk(mu_);
  if (fd_ >= 0) ::fsync(fd_);
}

// Can be called more than once. Later writes fail with "log file is not open".
void FileLogWriter::Destroy() {
  std::unique_lock lk(mu_);
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void FileLogWriter::SetRotateCallback(std::function<std::string()> callback) {
  std::unique_lock lk(mu_);
  callback_ = std::move(callback);
}

int64_t FileLogWriter::LineCount() const {
  std::shared_lock lk(mu_);
  return lines_;
}

int64_t FileLogWriter::ByteCount() const {
  std::shared_lock lk(mu_);
  return bytes_;
}

Status SetLoggerWithLogRotateCallback(const std::string& adapter_name, std::function<std::string()> callback,
                                      const std::vector<std::string>& settings, std::shared_ptr<Clock> clock) {
  // The logger checks the name before this runs: a duplicate never opens (or creates) a file.
  return log::AttachNew(adapter_name, [&]() -> Result<std::shared_ptr<log::Writer>> {
    std::printf("adapterName %s\n", adapter_name.c_str());
    if (adapter_name != "file") {
      return Fail(ErrorKind::Invalid, Sprintf("logs: unknown adaptername %q (forgotten Register?)", adapter_name));
    }
    // The writer reaches the logger only after Init succeeded and the callback is set, so no line
    // can arrive at a half-prepared one.
    auto writer = std::make_shared<FileLogWriter>(std::move(clock));
    auto st = writer->Init(settings.empty() ? std::string("{}") : settings.front());
    if (!st) {
      std::fprintf(stderr, "%s\n", st.error().message.c_str());
      return Fail(st.error());
    }
    writer->SetRotateCallback(std::move(callback));
    return writer;
  });
}

void SetRotateBannerSuffix(std::function<std::string()> suffix) {
  std::lock_guard lk(g_suffix_mu);
  g_banner_suffix = std::move(suffix);
}

std::string logRotateBanner() {
  std::function<std::string()> suffix;
  {
    std::lock_guard lk(g_suffix_mu);
    // Copied out so that the suffix runs without the lock; it could otherwise not call
    // SetRotateBannerSuffix itself.
    suffix = g_banner_suffix;
  }
  return logDeviceInfo() + (suffix ? suffix() : std::string());
}

std::string LogFileSettingsText(const fs::path& log_dir) {
  std::string path = ReplaceAll((log_dir / "kez.log").string(), "\\", "/");
  // The ordered form keeps the keys in the order they are added.
  nlohmann::ordered_json doc;
  doc["filename"] = path;
  doc["daily"] = true;
  doc["rotate"] = true;
  // 22 * 1024 * 1024 bytes. Being above zero, it also makes RotatedNameLocked number the daily
  // files.
  doc["maxsize"] = 23068672;
  // Owner-only: the log names accounts and addresses.
  doc["perm"] = "0600";
  return doc.dump();
}

Status initLogger(const fs::path& log_dir) {
  // With logging switched off no file is created, and start-up goes on as after a success.
  if (!Config.Log.LogEnabled) return Ok();
  std::string path = ReplaceAll((log_dir / "kez.log").string(), "\\", "/");
  log::Info("kezLogFile:", path);
  return SetLoggerWithLogRotateCallback("file", logRotateBanner, {LogFileSettingsText(log_dir)});
}

}  // namespace kez::app
