// Helpers of the mail benchmarks: generated mailboxes, mbsync as the peer, child programs.
#include "mail_bench.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>

#include "util/encoding.h"
#include "util/files.h"
#include "util/text.h"

namespace kez::bench {

namespace fs = std::filesystem;
using SteadyClock = std::chrono::steady_clock;

void Die(const std::string& what) { throw Fatal{what}; }

void Must(const Status& s, const char* what) {
  if (!s) Die(std::string(what) + ": " + s.error().message);
}

// The standard promises equal results of std::hash only within one run of a program, so compare
// these values in memory and do not store them.
uint64_t Hash(std::string_view s) { return std::hash<std::string_view>{}(s); }

// A carriage return already in the input is kept and a second one added, so the input must have
// bare LF line ends.
std::string WithCrlf(std::string_view lf) {
  std::string out;
  // The extra room assumes about 40 bytes a line; it only saves reallocations, and shorter lines
  // still fit because the string grows.
  out.reserve(lf.size() + lf.size() / 40);
  for (char c : lf) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

size_t PickSize(std::mt19937_64& rng, int i) {
  if (i == 0) return kMaxMessage;  // the largest size occurs at least once
  std::uniform_int_distribution<int> bucket(0, 99);
  // The draw is 0 to 99: below 60 keeps the small range, 60 to 89 takes the middle one and 90 up
  // the large one. A draw of 75 gives a size from 16,384 to 131,072 bytes.
  int b = bucket(rng);
  size_t lo = 1024, hi = 16 * 1024;
  if (b >= 90) lo = 128 * 1024, hi = kMaxMessage;
  else if (b >= 60) lo = 16 * 1024, hi = 128 * 1024;
  return std::uniform_int_distribution<size_t>(lo, hi)(rng);
}

std::string MakeMessage(std::mt19937_64& rng, int i, size_t target) {
  // The longest sentence has 90 characters, 92 with its CRLF, which is the room the text loop
  // below asks for before it adds a line. A longer sentence needs that number raised, or the text
  // can run past its target.
  static const char* kLines[] = {
      "Thanks for the notes from yesterday; the figures for the second quarter look right to me.",
      "Could you send the signed copy again? The attachment in the last mail did not open here.",
      "We meet on Thursday at ten in the small room; bring the draft and the list of open points.",
      "The delivery was moved to next week because the carrier lost the first box on the way.",
      "Please find the revised plan below, with the changes from the review marked in the text.",
  };
  std::string msg = Sprintf(
      "Return-Path: <sender%d@example.org>\nFrom: Sender %d <sender%d@example.org>\nTo: Reader <reader@example.net>\n"
      "Subject: Benchmark message %d\nDate: Mon, 01 Jan 2024 %02d:%02d:00 +0000\nMessage-ID: <bench-%d@example.org>\n"
      "MIME-Version: 1.0\n",
      i, i, i, i, (i / 60) % 24, i % 60, i);
  // The message is built with LF but measured as CRLF: its size plus one byte for each line. From
  // here on text is added through add_line alone, which keeps the count right.
  size_t lines = std::count(msg.begin(), msg.end(), '\n');
  auto crlf_size = [&] { return msg.size() + lines; };
  auto add_line = [&](std::string_view l) {
    msg.append(l);
    msg += '\n';
    ++lines;
  };
  std::uniform_int_distribution<size_t> pick(0, std::size(kLines) - 1);
  // A target of exactly 16 KB still gives plain text; one byte more gives a multipart message.
  const bool attachment = target > 16 * 1024;
  const std::string boundary = Sprintf("=-bench-%d-boundary", i);
  if (attachment) {
    add_line("Content-Type: multipart/mixed; boundary=\"" + boundary + "\"");
    add_line("");
    add_line("--" + boundary);
  }
  add_line("Content-Type: text/plain; charset=utf-8");
  add_line("Content-Transfer-Encoding: 8bit");
  add_line("");
  const std::string closing = attachment ? "--" + boundary + "--" : "";
  // Room for the closing boundary line and its CRLF is held back from the start, since that line
  // is written last.
  const size_t reserve = attachment ? closing.size() + 2 : 0;
  // With an attachment the text stays short, so that most of the size is base64: a target of
  // 20,480 allows 1,024 bytes up to the end of the text, and from 40,000 on the limit stays at
  // 2,000.
  const size_t text_target = attachment ? std::min<size_t>(target / 20, 2000) : target;
  while (crlf_size() + 92 + reserve <= text_target) add_line(kLines[pick(rng)]);
  if (attachment) {
    add_line("--" + boundary);
    add_line("Content-Type: application/octet-stream; name=\"data-" + std::to_string(i) + ".bin\"");
    add_line("Content-Disposition: attachment; filename=\"data-" + std::to_string(i) + ".bin\"");
    add_line("Content-Transfer-Encoding: base64");
    add_line("");
    // Random bytes, base64 in lines of 76, until the size is reached.
    const size_t room = target - std::min(target, crlf_size() + reserve);
    // A line is 76 base64 characters plus CRLF, 78 bytes, and encodes 57 raw bytes without
    // padding. A room of 1,000 gives 12 lines or 936 bytes; the remaining 64 stay unused, so the
    // target is not passed.
    const size_t full_lines = room / 78;
    std::string raw(full_lines * 57, '\0');
    // The generator yields 8 bytes at a time, and a tail of up to 7 bytes stays zero: of the 57
    // bytes of a single line, 56 are random.
    for (size_t k = 0; k + 8 <= raw.size(); k += 8) {
      uint64_t v = rng();
      std::memcpy(&raw[k], &v, 8);
    }
    std::string b64 = Base64Encode(raw);
    for (size_t k = 0; k < b64.size(); k += 76) add_line(std::string_view(b64).substr(k, 76));
    add_line(closing);
  }
  return msg;
}

namespace {

// Dovecot's mail processes run as "mail" and must own the store.
void GiveToMailUser(const fs::path& dir) {
  passwd* pw = getpwnam("mail");
  if (!pw) Die("no user \"mail\" on this machine");
  // lchown changes a symbolic link itself and not its target. Giving files to another user
  // normally needs root, and a refusal ends the benchmark.
  auto own = [&](const fs::path& p) {
    if (lchown(p.c_str(), pw->pw_uid, pw->pw_gid) != 0) Die("chown " + p.string() + ": " + std::strerror(errno));
  };
  // The recursive iterator does not yield the folder it starts from, so that one is changed
  // separately.
  own(dir);
  for (const auto& entry : fs::recursive_directory_iterator(dir)) own(entry.path());
}

}  // namespace

Expected GenerateMaildir(const fs::path& maildir, int count, uint64_t seed, size_t size, int first) {
  for (const char* sub : {"cur", "new", "tmp"}) fs::create_directories(maildir / sub);
  // Sizes, text and attachments all draw from this one generator in turn, so an added or dropped
  // draw changes every message after it.
  std::mt19937_64 rng(seed);
  Expected e;
  const long base = 1704103200;
  for (int i = first; i < first + count; ++i) {
    std::string lf = MakeMessage(rng, i, size > 0 ? size : PickSize(rng, i));
    std::string crlf = WithCrlf(lf);
    // Only the mixed sizes are held to the limit; a size given by the caller may lie above it.
    if (size == 0 && crlf.size() > kMaxMessage) Die("generated a message over 1 MB");
    e.bytes += crlf.size();
    // Counting per hash, rather than keeping a set, lets a check notice a message that arrives
    // twice or too seldom.
    ++e.hashes[Hash(crlf)];
    // S is the size on disk and W the size with CRLF: 1,000 bytes in 20 lines give S=1000,W=1020.
    // Nothing follows "2,", so the message carries no flags. The number i keeps names apart within
    // a run.
    std::string name = Sprintf("%d.M%dP%d.kezbench,S=%d,W=%d:2,", base + i, i, getpid(), lf.size(), crlf.size());
    std::ofstream(maildir / "cur" / name, std::ios::binary).write(lf.data(), static_cast<std::streamsize>(lf.size()));
  }
  // This has to follow the last write, because files created later would belong to the user
  // running the benchmark.
  GiveToMailUser(maildir);
  return e;
}

fs::path UserMaildir(const testsupport::DovecotServer& dovecot, const std::string& user) {
  return fs::path(dovecot.dir()) / "mail" / user;
}

int RunProgram(const std::vector<std::string>& args, const fs::path& log, long* max_rss_kb) {
  pid_t pid = fork();
  if (pid < 0) Die("fork failed");
  if (pid == 0) {
    int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // If the log cannot be opened, the child runs on with the output streams of its parent.
    if (fd >= 0) {
      dup2(fd, STDOUT_FILENO);
      dup2(fd, STDERR_FILENO);
    }
    // The pointers refer to the strings in args, which must hold at least the program name; execvp
    // needs the closing null pointer.
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    // Reached only when execvp fails. _exit skips the exit handlers and buffered output copied
    // from the parent, and 127 is what shells report for a command not found.
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  // A signal can interrupt the wait; without the retry the child would stay unreaped and its
  // status unread.
  while (wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
  }
  if (max_rss_kb) *max_rss_kb = usage.ru_maxrss;
  // A child ended by a signal has no exit status and gives -1.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string ReadText(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::pair<uint64_t, uint64_t> CountFiles(const fs::path& dir) {
  uint64_t files = 0, bytes = 0;
  if (!fs::is_directory(dir)) return {0, 0};
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (!entry.is_regular_file()) continue;
    ++files;
    bytes += entry.file_size();
  }
  return {files, bytes};
}

double CpuSeconds(int who) {
  rusage u{};
  getrusage(who, &u);
  auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return secs(u.ru_utime) + secs(u.ru_stime);
}

MbsyncRun MbsyncDownload(const testsupport::DovecotServer& dovecot, const std::string& user,
                         const std::string& password, bool tls, const std::string& mbsync, const fs::path& work) {
  fs::path near = work / "maildir";
  fs::create_directories(near);
  fs::path config = work / "mbsyncrc";
  uint16_t port = tls ? dovecot.tls_port() : dovecot.plain_port();
  std::string text = Sprintf(
      "FSync no\n\n"
      "IMAPAccount bench\nHost %s\nPort %d\nUser %s\nPass %s\nSSLType %s\n%s\n"
      "IMAPStore far\nAccount bench\n\n"
      "MaildirStore near\nPath %s/\nInbox %s/INBOX\n\n"
      "Channel bench\nFar :far:\nNear :near:\nPatterns INBOX\nCreate Near\nSync Pull\nSyncState *\n",
      kHost, port, user, password, tls ? "IMAPS" : "None",
      tls ? "CertificateFile " + dovecot.ca_file() + "\n" : std::string(), near.string(), near.string());
  Must(WriteFileAtomic(config, text), "write mbsync config");
  auto started = SteadyClock::now();
  // The children total includes programs run earlier, such as the version check, so only the
  // difference across this run counts. It grows once a child has been waited for, which RunProgram
  // does before returning.
  double cpu_before = CpuSeconds(RUSAGE_CHILDREN);
  MbsyncRun run;
  int rc = RunProgram({mbsync, "-q", "-c", config.string(), "bench"}, work / "mbsync.log", &run.max_rss_kb);
  run.seconds = std::chrono::duration<double>(SteadyClock::now() - started).count();
  run.cpu = CpuSeconds(RUSAGE_CHILDREN) - cpu_before;
  if (rc != 0) Die(Sprintf("mbsync exited with %d: %s", rc, ReadText(work / "mbsync.log")));
  // Messages may lie in either folder; unfinished files in tmp are left out.
  for (const char* sub : {"cur", "new"}) {
    auto [files, bytes] = CountFiles(near / "INBOX" / sub);
    run.messages += files;
    run.bytes += bytes;
  }
  return run;
}

bool HaveMbsync(const std::string& mbsync) { return RunProgram({mbsync, "--version"}, "/dev/null") == 0; }

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  // An even count averages the two middle values: 1, 2, 3, 4 give 2.5. An empty list gives 0.
  return v.empty() ? 0 : v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

RemovedAtEnd::~RemovedAtEnd() {
  // The error code overload keeps remove_all from throwing on a file system error; an exception
  // leaving a destructor while Die unwinds would end the program.
  std::error_code ec;
  fs::remove_all(p, ec);
}

net::DialOptions BenchServer::Dial(bool tls, std::chrono::seconds io_timeout) const {
  net::DialOptions o;
  o.connect_timeout = std::chrono::seconds(10);
  o.io_timeout = io_timeout;
  o.tls = tls;
  o.tls_options.ca_file = dovecot->ca_file();
  return o;
}

std::unique_ptr<BenchServer> StartBenchServer(const std::vector<std::string>& users, const std::string& name) {
  auto s = std::make_unique<BenchServer>();
  s->password = RandomText(24, "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789").value();
  std::vector<std::string> logins;
  // The password has only letters and digits, so it adds no second colon here and needs no quoting
  // in mbsync's configuration.
  for (const auto& u : users) logins.push_back(u + ":" + s->password);
  s->dovecot = Must(testsupport::DovecotServer::Start(logins), "start dovecot");
  s->work = fs::temp_directory_path() / ("kez-bench-" + name + "-" + std::to_string(getpid()));
  Must(MakePrivateDirs(s->work), "make the work folder");
  s->cleanup.p = s->work;
  return s;
}

bool ParseTls(const std::string& value) {
  if (value != "tls" && value != "plain") Die("--transport takes tls or plain");
  return value == "tls";
}

// Fatal does not derive from std::exception and so needs its own handler. Catching here also
// guarantees that the stack unwinds and the destructors in the body run.
int RunBench(const char* name, const std::function<int()>& body) {
  try {
    return body();
  } catch (const Fatal& f) {
    std::cerr << name << ": " << f.what << "\n";
    return 1;
  } catch (const std::exception& e) {
    std::cerr << name << ": " << e.what() << "\n";
    return 1;
  }
}

}  // namespace kez::bench
