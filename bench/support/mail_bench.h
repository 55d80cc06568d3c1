// Helpers of the mail benchmarks: generated mailboxes of mixed sizes written straight into a
// test Dovecot's Maildir, mbsync as the download peer, programs run as children, medians.
#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "net/stream.h"
#include "support/dovecot_server.h"
#include "util/result.h"

namespace kez::bench {

// Unwinds to main so the Dovecot a benchmark started is stopped and its folders go.
struct Fatal {
  std::string what;
};
[[noreturn]] void Die(const std::string& what);

template <class T>
T Must(Result<T> r, const char* what) {
  if (!r) Die(std::string(what) + ": " + r.error().message);
  return std::move(*r);
}
void Must(const Status& s, const char* what);

// The largest generated message, in its CRLF form.
inline constexpr size_t kMaxMessage = size_t{1} << 20;
// The name the test certificate carries; mbsync checks names only, not addresses.
inline constexpr const char* kHost = "localhost";

uint64_t Hash(std::string_view s);
// What the server hands out for a stored message: its lines end in CRLF.
std::string WithCrlf(std::string_view lf);

// Sizes of mail as it comes: 60 % of 1–16 KB, 30 % of 16–128 KB, 10 % of 128 KB–1 MB; message 0
// is exactly the largest size.
size_t PickSize(std::mt19937_64& rng, int i);
// Message i in the Maildir's form (LF line ends), whose CRLF form is close to `target` bytes and
// never above it: text, and above 16 KB a base64 attachment of random bytes.
std::string MakeMessage(std::mt19937_64& rng, int i, size_t target);

struct Expected {
  uint64_t bytes = 0;  // CRLF form, as downloaded
  std::unordered_map<uint64_t, int> hashes;
};

// Writes `count` messages from `seed` into a Maildir that no server has opened yet, named the
// way Dovecot names what it stores (with both sizes, so it need not read them), and gives the
// folder to the "mail" user Dovecot's mail processes run as.
// With `size`, every message is of that size (as downloaded) instead of the mixed sizes. The
// messages are numbered from `first` on (their Message-IDs too), so that mailboxes generated one
// after another hold different messages.
Expected GenerateMaildir(const std::filesystem::path& maildir, int count, uint64_t seed, size_t size = 0,
                         int first = 0);

// The Maildir of a user of that Dovecot.
std::filesystem::path UserMaildir(const testsupport::DovecotServer& dovecot, const std::string& user);

// Runs argv with its output in `log`; its exit status, and its peak resident memory in KB when
// `max_rss_kb` is given.
int RunProgram(const std::vector<std::string>& args, const std::filesystem::path& log, long* max_rss_kb = nullptr);
std::string ReadText(const std::filesystem::path& p);
// Regular files directly in a folder and their bytes.
std::pair<uint64_t, uint64_t> CountFiles(const std::filesystem::path& dir);

// CPU seconds (user and system) of this process (RUSAGE_SELF) or of its waited-for children.
double CpuSeconds(int who);

struct MbsyncRun {
  double seconds = 0;
  double cpu = 0;
  long max_rss_kb = 0;
  uint64_t messages = 0;
  uint64_t bytes = 0;
};
// mbsync pulls the user's INBOX into an empty Maildir below `work`, over implicit TLS or plain
// TCP. Its fsync calls are turned off: our client does not sync its files either.
MbsyncRun MbsyncDownload(const testsupport::DovecotServer& dovecot, const std::string& user,
                         const std::string& password, bool tls, const std::string& mbsync,
                         const std::filesystem::path& work);
// Whether mbsync runs at all.
bool HaveMbsync(const std::string& mbsync);

double Median(std::vector<double> v);

// Removes a folder when it goes out of scope.
struct RemovedAtEnd {
  std::filesystem::path p;
  ~RemovedAtEnd();
};

// What every mail benchmark starts from: a private loopback Dovecot whose users share one random
// password, and a private work folder (it may hold mbsync's configuration with that password),
// removed with the object, before the server stops.
struct BenchServer {
  std::string password;
  std::unique_ptr<testsupport::DovecotServer> dovecot;
  std::filesystem::path work;
  RemovedAtEnd cleanup;

  uint16_t Port(bool tls) const { return tls ? dovecot->tls_port() : dovecot->plain_port(); }
  // How our client reaches it: implicit TLS (the test CA trusted) or plain TCP.
  net::DialOptions Dial(bool tls, std::chrono::seconds io_timeout = std::chrono::seconds(60)) const;
};
// `users` are names; `name` marks the work folder (kez-bench-<name>-<pid> in the temporary folder).
std::unique_ptr<BenchServer> StartBenchServer(const std::vector<std::string>& users, const std::string& name);

// The value of --transport: true for "tls", false for "plain"; anything else ends the benchmark.
bool ParseTls(const std::string& value);

// Runs a benchmark's main part; what ends it early (Die, an exception) is told on stderr under
// the benchmark's name, with exit status 1.
int RunBench(const char* name, const std::function<int()>& body);

}  // namespace kez::bench
