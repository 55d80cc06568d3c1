// Full download of a mailbox of generated messages (mixed sizes up to 1 MB) from a loopback
// Dovecot: our IMAP client (one UID FETCH of every body) against mbsync into an empty Maildir.
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <random>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "imap/client.h"
#include "support/dovecot_server.h"
#include "util/encoding.h"
#include "util/files.h"
#include "util/text.h"

namespace {

namespace fs = std::filesystem;
using namespace kez;
using SteadyClock = std::chrono::steady_clock;

constexpr const char* kUser = "bench";
// The name the test certificate carries; mbsync checks names only, not addresses.
constexpr const char* kHost = "localhost";
constexpr size_t kMaxMessage = size_t{1} << 20;

struct Options {
  int messages = 10000;
  int rounds = 5;
  std::vector<std::string> transports{"tls", "plain"};
  std::string mbsync = "mbsync";
  uint64_t seed = 20240101;
};

// Unwinds to main so the Dovecot we started is stopped and the temporary folders go.
struct Fatal {
  std::string what;
};
[[noreturn]] void Die(const std::string& what) { throw Fatal{what}; }

template <class T>
T Must(Result<T> r, const char* what) {
  if (!r) Die(std::string(what) + ": " + r.error().message);
  return std::move(*r);
}
void Must(const Status& s, const char* what) {
  if (!s) Die(std::string(what) + ": " + s.error().message);
}

uint64_t Hash(std::string_view s) { return std::hash<std::string_view>{}(s); }

// What the server hands out for a stored message: its lines end in CRLF.
std::string WithCrlf(std::string_view lf) {
  std::string out;
  out.reserve(lf.size() + lf.size() / 40);
  for (char c : lf) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

// ---- generation ----

// Sizes of mail as it comes: mostly short texts, some HTML or small attachments, a few large
// attachments up to the 1 MB limit.
size_t PickSize(std::mt19937_64& rng, int i) {
  if (i == 0) return kMaxMessage;  // the largest size occurs at least once
  std::uniform_int_distribution<int> bucket(0, 99);
  int b = bucket(rng);
  size_t lo = 1024, hi = 16 * 1024;
  if (b >= 90) lo = 128 * 1024, hi = kMaxMessage;
  else if (b >= 60) lo = 16 * 1024, hi = 128 * 1024;
  return std::uniform_int_distribution<size_t>(lo, hi)(rng);
}

// One message in the Maildir's form (LF line ends) whose CRLF form is close to `target` bytes
// and never above it.
std::string MakeMessage(std::mt19937_64& rng, int i, size_t target) {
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
  size_t lines = std::count(msg.begin(), msg.end(), '\n');
  auto crlf_size = [&] { return msg.size() + lines; };
  auto add_line = [&](std::string_view l) {
    msg.append(l);
    msg += '\n';
    ++lines;
  };
  std::uniform_int_distribution<size_t> pick(0, std::size(kLines) - 1);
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
  const size_t reserve = attachment ? closing.size() + 2 : 0;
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
    const size_t full_lines = room / 78;
    std::string raw(full_lines * 57, '\0');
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

struct Expected {
  uint64_t bytes = 0;  // CRLF form, as downloaded
  std::unordered_map<uint64_t, int> hashes;
};

// Writes the messages straight into the user's Maildir INBOX while nothing has opened it yet,
// named the way Dovecot names what it stores (with both sizes, so it need not read them).
Expected Generate(const fs::path& maildir, const Options& o) {
  for (const char* sub : {"cur", "new", "tmp"}) fs::create_directories(maildir / sub);
  std::mt19937_64 rng(o.seed);
  Expected e;
  const long base = 1704103200;
  for (int i = 0; i < o.messages; ++i) {
    std::string lf = MakeMessage(rng, i, PickSize(rng, i));
    std::string crlf = WithCrlf(lf);
    if (crlf.size() > kMaxMessage) Die("generated a message over 1 MB");
    e.bytes += crlf.size();
    ++e.hashes[Hash(crlf)];
    std::string name = Sprintf("%d.M%dP%d.kezbench,S=%d,W=%d:2,", base + i, i, getpid(), lf.size(), crlf.size());
    std::ofstream(maildir / "cur" / name, std::ios::binary).write(lf.data(), static_cast<std::streamsize>(lf.size()));
  }
  return e;
}

// Dovecot's mail processes run as "mail" and must own the store.
void GiveToMailUser(const fs::path& dir) {
  passwd* pw = getpwnam("mail");
  if (!pw) Die("no user \"mail\" on this machine");
  auto own = [&](const fs::path& p) {
    if (lchown(p.c_str(), pw->pw_uid, pw->pw_gid) != 0) Die("chown " + p.string() + ": " + std::strerror(errno));
  };
  own(dir);
  for (const auto& entry : fs::recursive_directory_iterator(dir)) own(entry.path());
}

std::string ReadFile(const fs::path& p);

// ---- our client ----

// CPU seconds (user and system) of this process, or of its waited-for children.
double CpuSeconds(int who) {
  rusage u{};
  getrusage(who, &u);
  auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return secs(u.ru_utime) + secs(u.ru_stime);
}

// The Dovecot master we started (our child): its own CPU time and that of its ended children
// (the login and mail processes of finished connections) is all the server spent.
pid_t FindDovecotMaster() {
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::string name = entry.path().filename().string();
    if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
    std::string stat = ReadFile(entry.path() / "stat");
    size_t close = stat.rfind(')');
    if (close == std::string::npos || stat.find("(dovecot)") == std::string::npos) continue;
    int ppid = 0;
    char state = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && ppid == getpid())
      return static_cast<pid_t>(std::atoi(entry.path().filename().c_str()));
  }
  return -1;
}

double ServerCpuSeconds(pid_t master) {
  if (master <= 0) return 0;
  std::string stat = ReadFile("/proc/" + std::to_string(master) + "/stat");
  size_t close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  // Fields after the name: state ppid pgrp session tty tpgid flags minflt cminflt majflt
  // cmajflt utime stime cutime cstime.
  std::vector<std::string> f = Split(stat.substr(close + 2), " ");
  if (f.size() < 15) return 0;
  double ticks = 0;
  for (int k = 11; k <= 14; ++k) ticks += std::atof(f[k].c_str());
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

struct Run {
  double seconds = 0;
  double cpu = 0;  // the client's own CPU time
  double server_cpu = 0;
  uint64_t messages = 0;
  uint64_t bytes = 0;
};

struct Server {
  testsupport::DovecotServer* dovecot;
  std::string password;
};

net::DialOptions DialFor(const Server& s, const std::string& transport) {
  net::DialOptions o;
  o.connect_timeout = std::chrono::seconds(10);
  o.io_timeout = std::chrono::seconds(60);
  o.tls = transport == "tls";
  o.tls_options.ca_file = s.dovecot->ca_file();
  return o;
}

// Logs in, opens INBOX and fetches every body with one UID FETCH; each body either goes to a
// file of its own in `out` or, with `out` empty, is checksummed and dropped.
Run OurDownload(const Server& s, const std::string& transport, const fs::path& out, std::vector<uint64_t>* hashes) {
  Run run;
  auto started = SteadyClock::now();
  double cpu_before = CpuSeconds(RUSAGE_SELF);
  uint16_t port = transport == "tls" ? s.dovecot->tls_port() : s.dovecot->plain_port();
  auto client = Must(imap::Client::Dial(kHost, port, DialFor(s, transport)), "connect");
  Must(client->Login(kUser, s.password), "login");
  auto box = Must(client->Select("INBOX", true), "examine INBOX");
  uint32_t last = box.uid_next > 1 ? box.uid_next - 1 : 0xFFFFFFFFu;
  Must(client->Fetch(imap::SeqSet().AddRange(1, last), {"BODY.PEEK[]"}, true,
                     [&](imap::FetchMessage&& m) -> Status {
                       const std::string* body = m.Section("");
                       if (!body) return Fail(ErrorKind::Protocol, Sprintf("no body for uid %d", m.uid));
                       ++run.messages;
                       run.bytes += body->size();
                       if (out.empty()) {
                         uint64_t h = Hash(*body);
                         if (hashes) hashes->push_back(h);
                         return Ok();
                       }
                       std::string path = (out / std::to_string(m.uid)).string();
                       int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
                       if (fd < 0) return Fail(ErrorKind::Io, "open " + path);
                       size_t done = 0;
                       while (done < body->size()) {
                         ssize_t n = ::write(fd, body->data() + done, body->size() - done);
                         if (n <= 0) {
                           ::close(fd);
                           return Fail(ErrorKind::Io, "write " + path);
                         }
                         done += static_cast<size_t>(n);
                       }
                       ::close(fd);
                       return Ok();
                     }),
       "fetch");
  Must(client->Logout(), "logout");
  run.seconds = std::chrono::duration<double>(SteadyClock::now() - started).count();
  run.cpu = CpuSeconds(RUSAGE_SELF) - cpu_before;
  return run;
}

// ---- mbsync ----

// Runs argv with its output in `log`; the exit status.
int RunProgram(const std::vector<std::string>& args, const fs::path& log) {
  pid_t pid = fork();
  if (pid < 0) Die("fork failed");
  if (pid == 0) {
    int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd >= 0) {
      dup2(fd, STDOUT_FILENO);
      dup2(fd, STDERR_FILENO);
    }
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Files directly in a folder and their bytes.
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

// mbsync pulls INBOX into an empty Maildir. Its fsync calls are turned off: our client does
// not sync its files either.
Run MbsyncDownload(const Server& s, const std::string& transport, const Options& o, const fs::path& work) {
  fs::path near = work / "maildir";
  fs::create_directories(near);
  fs::path config = work / "mbsyncrc";
  uint16_t port = transport == "tls" ? s.dovecot->tls_port() : s.dovecot->plain_port();
  std::string text = Sprintf(
      "FSync no\n\n"
      "IMAPAccount bench\nHost %s\nPort %d\nUser %s\nPass %s\nSSLType %s\n%s\n"
      "IMAPStore far\nAccount bench\n\n"
      "MaildirStore near\nPath %s/\nInbox %s/INBOX\n\n"
      "Channel bench\nFar :far:\nNear :near:\nPatterns INBOX\nCreate Near\nSync Pull\nSyncState *\n",
      kHost, port, kUser, s.password, transport == "tls" ? "IMAPS" : "None",
      transport == "tls" ? "CertificateFile " + s.dovecot->ca_file() + "\n" : std::string(), near.string(), near.string());
  Must(WriteFileAtomic(config, text), "write mbsync config");
  auto started = SteadyClock::now();
  double cpu_before = CpuSeconds(RUSAGE_CHILDREN);
  int rc = RunProgram({o.mbsync, "-q", "-c", config.string(), "bench"}, work / "mbsync.log");
  Run run;
  run.seconds = std::chrono::duration<double>(SteadyClock::now() - started).count();
  run.cpu = CpuSeconds(RUSAGE_CHILDREN) - cpu_before;
  if (rc != 0) Die(Sprintf("mbsync exited with %d: %s", rc, ReadFile(work / "mbsync.log")));
  for (const char* sub : {"cur", "new"}) {
    auto [files, bytes] = CountFiles(near / "INBOX" / sub);
    run.messages += files;
    run.bytes += bytes;
  }
  return run;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

Options ParseArgs(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) Die("missing value after " + a);
      return argv[++i];
    };
    if (a == "--messages") o.messages = std::atoi(value().c_str());
    else if (a == "--rounds") o.rounds = std::atoi(value().c_str());
    else if (a == "--transport") {
      std::string t = value();
      if (t == "both") o.transports = {"tls", "plain"};
      else if (t == "tls" || t == "plain") o.transports = {t};
      else Die("--transport takes tls, plain or both");
    } else if (a == "--mbsync") o.mbsync = value();
    else if (a == "--seed") o.seed = std::strtoull(value().c_str(), nullptr, 10);
    else {
      std::cerr << "usage: imap_fetch [--messages N] [--rounds N] [--transport tls|plain|both] [--mbsync PATH] [--seed N]\n";
      std::exit(a == "--help" ? 0 : 2);
    }
  }
  if (o.messages < 1 || o.rounds < 1) Die("--messages and --rounds must be at least 1");
  return o;
}

}  // namespace

int Bench(const Options& o) {
  if (RunProgram({o.mbsync, "--version"}, "/dev/null") != 0) Die("mbsync (package isync) is not installed");

  std::string password = RandomText(24, "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789").value();
  auto dovecot = Must(testsupport::DovecotServer::Start({std::string(kUser) + ":" + password}), "start dovecot");
  Server server{dovecot.get(), password};
  fs::path work = fs::temp_directory_path() / ("kez-bench-imap-" + std::to_string(getpid()));
  Must(MakePrivateDirs(work), "make the work folder");  // it holds mbsync's config with the password
  struct Cleanup {
    fs::path p;
    ~Cleanup() {
      std::error_code ec;
      fs::remove_all(p, ec);
    }
  } cleanup{work};

  auto gen_started = SteadyClock::now();
  fs::path maildir = fs::path(dovecot->dir()) / "mail" / kUser;
  Expected expected = Generate(maildir, o);
  GiveToMailUser(maildir);
  double gen_seconds = std::chrono::duration<double>(SteadyClock::now() - gen_started).count();
  std::printf("generated %d messages, %.1f MB (as downloaded), in %.1f s\n", o.messages, expected.bytes / 1e6, gen_seconds);

  // Untimed first pass: Dovecot indexes the new mailbox, and every body is checked against
  // what was generated, so the timed runs below measure a download known to be right.
  {
    std::vector<uint64_t> hashes;
    Run check = OurDownload(server, o.transports.front(), {}, &hashes);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // its server processes end
    auto left = expected.hashes;
    for (uint64_t h : hashes)
      if (--left[h] < 0) Die("a downloaded body differs from every generated message");
    if (check.messages != static_cast<uint64_t>(o.messages) || check.bytes != expected.bytes)
      Die(Sprintf("first download got %d messages, %d bytes; expected %d, %d", check.messages, check.bytes, o.messages, expected.bytes));
    std::printf("first pass (indexing, checked): %.2f s\n", check.seconds);
  }

  const pid_t master = FindDovecotMaster();
  // Runs one download and adds what the server spent on it, once its processes have ended.
  auto measured = [&](const std::function<Run()>& download) {
    double before = ServerCpuSeconds(master);
    Run run = download();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    run.server_cpu = ServerCpuSeconds(master) - before;
    return run;
  };

  for (const std::string& transport : o.transports) {
    std::vector<double> ours_files, ours_sum, theirs, ours_cpu, theirs_cpu, ours_server, theirs_server;
    for (int round = 0; round < o.rounds; ++round) {
      auto ours = [&] {
        fs::path out = work / Sprintf("ours-%s-%d", transport, round);
        fs::create_directories(out);
        Run run = OurDownload(server, transport, out, nullptr);
        auto [files, bytes] = CountFiles(out);
        if (files != static_cast<uint64_t>(o.messages) || bytes != expected.bytes) Die("our client's files do not hold every message");
        fs::remove_all(out);
        return run;
      };
      auto theirs_run = [&] {
        fs::path mb = work / Sprintf("mbsync-%s-%d", transport, round);
        Run run = MbsyncDownload(server, transport, o, mb);
        if (run.messages != static_cast<uint64_t>(o.messages)) Die(Sprintf("mbsync stored %d of %d messages", run.messages, o.messages));
        fs::remove_all(mb);
        return run;
      };
      // Who goes first alternates, so neither always finds the caches as the other left them.
      Run a, b;
      if (round % 2 == 0) {
        a = measured(ours);
        b = measured(theirs_run);
      } else {
        b = measured(theirs_run);
        a = measured(ours);
      }

      Run c = measured([&] { return OurDownload(server, transport, {}, nullptr); });
      std::printf("%-5s round %d: ours to files %.2f s (cpu %.2f s, server %.2f s), mbsync %.2f s (cpu %.2f s, server %.2f s), "
                  "ours checksum only %.2f s\n",
                  transport.c_str(), round + 1, a.seconds, a.cpu, a.server_cpu, b.seconds, b.cpu, b.server_cpu, c.seconds);
      std::fflush(stdout);
      ours_files.push_back(a.seconds);
      theirs.push_back(b.seconds);
      ours_sum.push_back(c.seconds);
      ours_cpu.push_back(a.cpu);
      theirs_cpu.push_back(b.cpu);
      ours_server.push_back(a.server_cpu);
      theirs_server.push_back(b.server_cpu);
    }
    double mf = Median(ours_files), mm = Median(theirs), mc = Median(ours_sum);
    std::printf("%-5s median: ours to files %.2f s (%.0f MB/s), mbsync %.2f s (%.0f MB/s), ours checksum only %.2f s; ours/mbsync = %.2f%s\n",
                transport.c_str(), mf, expected.bytes / 1e6 / mf, mm, expected.bytes / 1e6 / mm, mc, mf / mm,
                mf <= mm ? " (target met)" : " (target missed)");
    std::printf("%-5s median cpu: client ours %.2f s, mbsync %.2f s; server for ours %.2f s, for mbsync %.2f s\n", transport.c_str(),
                Median(ours_cpu), Median(theirs_cpu), Median(ours_server), Median(theirs_server));
  }
  return 0;
}

int main(int argc, char** argv) {
  try {
    return Bench(ParseArgs(argc, argv));
  } catch (const Fatal& f) {
    std::cerr << "imap_fetch: " << f.what << "\n";
    return 1;
  } catch (const std::exception& e) {
    std::cerr << "imap_fetch: " << e.what() << "\n";
    return 1;
  }
}
