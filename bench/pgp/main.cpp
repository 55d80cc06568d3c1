// Encrypt+sign and decrypt+verify of 1,000 messages of 4 KiB and of one 10 MB message through the
// helper's entry points, against the gpg command line doing the same work (same key, no
// compression, same passphrase hash cost), with a key made by the helper and one made by gpg;
// and one envelope seal against the argon2 command line.
#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "crypto/envelope.h"
#include "pgp/helper.h"
#include "pgp/key_cache.h"
#include "pgp/keyring.h"
#include "util/encoding.h"
#include "util/files.h"
#include "util/process.h"

namespace {

namespace fs = std::filesystem;
using namespace kez;

// KEZ_BENCH_MESSAGES lowers the count of small messages for a quick look.
int SmallCount() {
  const char* v = std::getenv("KEZ_BENCH_MESSAGES");
  int n = v ? std::atoi(v) : 0;
  return n > 0 ? n : 1000;
}
constexpr size_t kSmallSize = 4096;
constexpr size_t kLargeSize = 10'000'000;
const std::string kPass = "bench passphrase";
const std::string kGpg = KEZ_BENCH_GPG;
const std::string kArgon2 = KEZ_BENCH_ARGON2;

// One key pair as both sides use it, and the messages each side made with it.
struct BenchKey {
  std::string name;
  std::string fingerprint;
  std::string public_key, private_key;  // armored, as our side is given them
  std::string keys_json, priv_json;
  std::vector<std::string> ours_small, gpg_small;  // encrypted and signed, for decryption
  std::string ours_large, gpg_large;
};

struct Fixture {
  fs::path dir, home, passfile;
  // 0: made by the helper (RSA 4096, locked with 65,536 iterations); 1: made by gpg with its
  // defaults and exported with its own protection (the agent's calibrated iteration count).
  BenchKey keys[2];
  int cur = 0;  // the key the running benchmark uses
  BenchKey& k() { return keys[cur]; }
  std::vector<std::string> small;  // plaintexts
  std::string large;
  pgp::KeyRing recipients, unlocked;  // kept across messages: the rings without the parse and unlock
};
Fixture* g = nullptr;

[[noreturn]] void Die(const std::string& what) {
  std::cerr << what << "\n";
  std::exit(1);
}

std::string Text(size_t n, uint64_t seed) {
  // Printable text that does not compress to nothing, like mail bodies.
  const std::string s = "abcdefghijklmnopqrstuvwxyz ABCDEFGHIJKLMNOPQRSTUVWXYZ 0123456789 .,;:!?";
  std::string out;
  out.reserve(n);
  while (out.size() < n) {
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    out += s[(seed >> 33) % s.size()];
    if (out.size() % 72 == 0) out += '\n';
  }
  out.resize(n);
  return out;
}

// Our messages are not compressed and our keys are locked with 65,536 hash iterations; gpg is
// held to the same, or it would be timed on ZLIB and on its agent's calibrated count (hundreds of
// millions of iterations on every unlock) rather than on the OpenPGP work both sides share.
constexpr const char* kS2kCount = "65536";
std::vector<std::string> GpgBase(const fs::path& home) {
  return {kGpg,           "--homedir",     home.string(), "--batch",           "--no-tty",
          "--quiet",      "--pinentry-mode", "loopback",     "--passphrase-file", g->passfile.string(),
          "--trust-model", "always",       "--compress-algo", "none",             "--s2k-count",
          kS2kCount};
}

std::string RunGpgIn(const fs::path& home, std::vector<std::string> args, const std::string& input,
                     bool fair = true) {
  auto argv = GpgBase(home);
  if (!fair) argv.resize(argv.size() - 4);  // gpg's own defaults: compression and S2K count
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = RunProgram(argv, input, StderrMode::Discard);
  if (!r || !r->Succeeded()) Die("gpg failed: " + (r ? r->output : r.error().message));
  return std::move(r->output);
}
std::string RunGpg(std::vector<std::string> args, const std::string& input) {
  return RunGpgIn(g->home, std::move(args), input);
}

std::string GpgEncryptSign(const std::string& plain) {
  return RunGpg({"--armor", "--sign", "--encrypt", "--recipient", g->k().fingerprint, "--local-user",
                 g->k().fingerprint},
                plain);
}
std::string GpgDecryptVerify(const std::string& armored) { return RunGpg({"--decrypt"}, armored); }
// Outside the timing: the same decryption, failing unless gpg reports a good signature by our key.
std::string GpgDecryptVerifyChecked(const std::string& armored) {
  const fs::path status = g->dir / "status";
  std::string plain = RunGpg({"--status-file", status.string(), "--decrypt"}, armored);
  auto lines = ReadFile(status);
  if (!lines || lines->find("[GNUPG:] VALIDSIG " + g->k().fingerprint) == std::string::npos)
    Die("gpg: no good signature by the bench key");
  return plain;
}

std::string OursEncryptSign(const std::string& plain) {
  auto r = pgp::EncryptAndSignString(plain, g->k().keys_json, g->k().private_key, kPass);
  if (!r) Die("encrypt: " + r.error().message);
  return std::move(r->Message);
}
std::string OursDecryptVerify(const std::string& armored) {
  auto r = pgp::DecryptStringWithMultipleKeys(armored, g->k().priv_json, g->k().keys_json, kPass);
  if (!r || !r->HasVerifiedSignature) Die("decrypt: " + (r ? "signature not verified" : r.error().message));
  return std::move(r->Message);
}

// The same work on rings built once: what remains when the key is not parsed and unlocked per message.
std::string RingEncryptSign(const std::string& plain) {
  auto r = g->recipients.Encrypt(pgp::PlainMessage{plain, true}, &g->unlocked);
  if (!r) Die("ring encrypt: " + r.error().message);
  return r->GetArmored();
}
std::string RingDecryptVerify(const std::string& armored) {
  auto m = pgp::NewPGPMessageFromArmored(armored);
  if (!m) Die("ring decrypt: " + m.error().message);
  auto r = g->unlocked.DecryptAndVerify(*m, &g->recipients, 0);
  if (!r || !r->HasVerifiedSignature) Die("ring decrypt: " + (r ? "signature not verified" : r.error().message));
  return r->Message;
}

void SetUp() {
  g = new Fixture;
  char tmpl[] = "/tmp/kez-bench-pgp-XXXXXX";
  if (!::mkdtemp(tmpl)) Die("mkdtemp");
  g->dir = tmpl;
  g->home = g->dir / "gnupg";
  if (!MakePrivateDirs(g->home)) Die("home");
  g->passfile = g->dir / "pass";
  if (!WriteFileAtomic(g->passfile, kPass)) Die("passfile");
  auto m = pgp::helper::GenerateKey(pgp::ToJson(std::vector<pgp::PGPKeyUid>{{"Bench", "", "bench@example.org"}}),
                                    kPass, "rsa", 4096);
  if (!m) Die("keygen: " + m.error().message);
  auto pair = pgp::KeyPairFromMap(*m);
  g->keys[0] = BenchKey{"helper key", pair.Fingerprint, pair.PublicKey, pair.PrivateKey};
  auto pub = pgp::NewKeyFromArmored(pair.PublicKey);
  auto priv = pgp::NewKeyFromArmored(pair.PrivateKey);
  if (!pub || !priv) Die("key parse");
  auto open = priv->Unlock(kPass);
  if (!open || !g->recipients.AddKey(*pub) || !g->unlocked.AddKey(*open)) Die("rings");
  // The agent re-protects imported keys with its own count unless told otherwise.
  if (!WriteFileAtomic(g->home / "gpg-agent.conf", std::string("s2k-count ") + kS2kCount + "\n"))
    Die("agent conf");
  // The same key, locked with the same passphrase, in gpg's keyring.
  RunGpg({"--import"}, pair.PrivateKey);
  // A key made by gpg in a home of its own with every default (key type, size, protection of the
  // export), as a user brings one; gpg's side gets it in the bench home like the other.
  const fs::path own = g->dir / "gpg-own";
  if (!MakePrivateDirs(own)) Die("gpg home");
  RunGpgIn(own, {"--quick-generate-key", "Gpg Bench <gpg-bench@example.org>", "default", "default", "never"}, "",
           false);
  std::string gpg_pub = RunGpgIn(own, {"--armor", "--export", "gpg-bench@example.org"}, "", false);
  std::string gpg_priv = RunGpgIn(own, {"--armor", "--export-secret-keys", "gpg-bench@example.org"}, "", false);
  RunProgram({"/usr/bin/gpgconf", "--homedir", own.string(), "--kill", "gpg-agent"});
  auto gpg_key = pgp::VerifyPublicKey(gpg_pub);
  if (!gpg_key) Die("gpg key: " + gpg_key.error().message);
  g->keys[1] = BenchKey{"gpg key", gpg_key->Fingerprint, gpg_pub, gpg_priv};
  RunGpg({"--import"}, gpg_priv);
  for (auto& key : g->keys) {
    key.keys_json = pgp::KeyListJson({key.public_key});
    key.priv_json = pgp::KeyListJson({key.private_key});
  }
  for (int i = 0, n = SmallCount(); i < n; ++i) g->small.push_back(Text(kSmallSize, i + 1));
  g->large = Text(kLargeSize, 99);
  // Each side decrypts its own messages; a cross-check proves both read the other's.
  for (g->cur = 0; g->cur < 2; ++g->cur) {
    if (OursDecryptVerify(GpgEncryptSign(g->small[0])) != g->small[0]) Die("gpg -> ours mismatch, " + g->k().name);
    if (GpgDecryptVerifyChecked(OursEncryptSign(g->small[1])) != g->small[1])
      Die("ours -> gpg mismatch, " + g->k().name);
  }
  g->cur = 0;
  {
    auto info = RunGpg({"--list-packets"}, g->keys[1].private_key);
    std::istringstream lines(info);
    for (std::string line; std::getline(lines, line);)
      if (line.find("protect count") != std::string::npos) {
        std::cerr << "gpg key's own protection (primary key):" << line << "\n";
        break;
      }
  }
  // The packets each side writes, for the reader to see that neither compresses.
  for (auto [who, msg] : {std::pair{"ours", OursEncryptSign(g->small[2])}, {"gpg", GpgEncryptSign(g->small[2])}}) {
    std::cerr << who << " writes:\n";
    std::istringstream packets(RunGpg({"--list-packets"}, msg));
    for (std::string line; std::getline(packets, line);)
      if (line.starts_with(":")) std::cerr << "  " << line << "\n";
  }
}

// Decryption reads what the encryption benchmark of the same side wrote, made here when that
// one did not run.
template <class F>
const std::vector<std::string>& Encrypted(std::vector<std::string>& slot, const std::vector<std::string>& plain,
                                          F encrypt) {
  if (slot.size() != plain.size()) {
    slot.clear();
    for (const auto& p : plain) slot.push_back(encrypt(p));
  }
  return slot;
}

void TearDown() {
  RunProgram({"/usr/bin/gpgconf", "--homedir", g->home.string(), "--kill", "gpg-agent"});
  std::error_code ec;
  fs::remove_all(g->dir, ec);
}

// Times `f` over `inputs`, then, with the clock stopped, turns every output back into plain text
// with `back` and requires it to equal `expected`: no side is timed on output the other would not
// accept. Encryptions are read back by the other side (checking the signature), decryptions are
// compared as they are.
template <class F, class B>
void Batch(benchmark::State& state, const std::vector<std::string>& inputs, F f, B back,
           const std::vector<std::string>& expected, std::vector<std::string>* keep = nullptr) {
  size_t bytes = 0;
  std::vector<std::string> outs;
  for (auto _ : state) {
    outs.clear();
    for (const auto& in : inputs) {
      outs.push_back(f(in));
      bytes += in.size();
    }
  }
  for (size_t i = 0; i < outs.size(); ++i)
    if (back(outs[i]) != expected.at(i)) Die("output " + std::to_string(i) + " does not read back");
  if (keep) *keep = std::move(outs);
  state.SetItemsProcessed(int64_t(state.iterations() * inputs.size()));
  state.SetBytesProcessed(int64_t(bytes));
}
std::string Same(const std::string& s) { return s; }

// The key of a benchmark is its argument: 0 the helper's key, 1 gpg's.
void UseKey(benchmark::State& s) {
  g->cur = int(s.range(0));
  s.SetLabel(g->k().name);
}

void BM_EncryptSign4K_Ours(benchmark::State& s) {
  UseKey(s);
  Batch(s, g->small, OursEncryptSign, GpgDecryptVerifyChecked, g->small, &g->k().ours_small);
}
void BM_EncryptSign4K_Gpg(benchmark::State& s) {
  UseKey(s);
  Batch(s, g->small, GpgEncryptSign, OursDecryptVerify, g->small, &g->k().gpg_small);
}
void BM_EncryptSign4K_OursKeptRing(benchmark::State& s) {
  UseKey(s);
  Batch(s, g->small, RingEncryptSign, GpgDecryptVerifyChecked, g->small);
}
void BM_DecryptVerify4K_OursKeptRing(benchmark::State& s) {
  UseKey(s);
  Batch(s, Encrypted(g->k().ours_small, g->small, OursEncryptSign), RingDecryptVerify, Same, g->small);
}
void BM_DecryptVerify4K_Ours(benchmark::State& s) {
  UseKey(s);
  Batch(s, Encrypted(g->k().ours_small, g->small, OursEncryptSign), OursDecryptVerify, Same, g->small);
}
void BM_DecryptVerify4K_Gpg(benchmark::State& s) {
  UseKey(s);
  Batch(s, Encrypted(g->k().gpg_small, g->small, GpgEncryptSign), GpgDecryptVerify, Same, g->small);
}
void BM_EncryptSign10M_Ours(benchmark::State& s) {
  UseKey(s);
  std::vector<std::string> out;
  Batch(s, {g->large}, OursEncryptSign, GpgDecryptVerifyChecked, {g->large}, &out);
  g->k().ours_large = out.at(0);
}
void BM_EncryptSign10M_Gpg(benchmark::State& s) {
  UseKey(s);
  std::vector<std::string> out;
  Batch(s, {g->large}, GpgEncryptSign, OursDecryptVerify, {g->large}, &out);
  g->k().gpg_large = out.at(0);
}
void BM_DecryptVerify10M_Ours(benchmark::State& s) {
  UseKey(s);
  if (g->k().ours_large.empty()) g->k().ours_large = OursEncryptSign(g->large);
  Batch(s, {g->k().ours_large}, OursDecryptVerify, Same, {g->large});
}
void BM_DecryptVerify10M_Gpg(benchmark::State& s) {
  UseKey(s);
  if (g->k().gpg_large.empty()) g->k().gpg_large = GpgEncryptSign(g->large);
  Batch(s, {g->k().gpg_large}, GpgDecryptVerify, Same, {g->large});
}

// What the kept keys save: one decrypt+verify right after every kept key was forgotten, so the
// key is parsed and unlocked (at the cost its protection sets) and RNP checks it anew.
void BM_DecryptVerify4K_OursFirstUse(benchmark::State& s) {
  UseKey(s);
  const auto& msgs = Encrypted(g->k().ours_small, g->small, OursEncryptSign);
  for (auto _ : s) {
    s.PauseTiming();
    pgp::ForgetUnlockedKeys();
    s.ResumeTiming();
    if (OursDecryptVerify(msgs[0]) != g->small[0]) Die("first use: wrong text");
  }
}

// One seal is one Argon2id derivation (t=1, 64 MiB, 4 lanes, 32 bytes) plus ChaCha20-Poly1305
// over a short text; the argon2 tool does the derivation alone.
void BM_EnvelopeSeal_Ours(benchmark::State& s) {
  for (auto _ : s) {
    auto r = crypto::EncryptStringToArmor("a stored mail-server password", kPass);
    if (!r) Die("seal: " + r.error().message);
    benchmark::DoNotOptimize(r);
  }
}
void BM_EnvelopeSeal_Argon2Tool(benchmark::State& s) {
  std::string salt = HexEncode(RandomBytes(16).value());
  for (auto _ : s) {
    auto r = RunProgram({kArgon2, salt, "-id", "-t", "1", "-k", "65536", "-p", "4", "-l", "32", "-r"}, kPass,
                        StderrMode::Discard);
    if (!r || !r->Succeeded()) Die("argon2 failed");
    benchmark::DoNotOptimize(r);
  }
}

#define KEZ_BATCH(fn) BENCHMARK(fn)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Arg(0)->Arg(1)
KEZ_BATCH(BM_EncryptSign4K_Ours);
BENCHMARK(BM_EncryptSign4K_OursKeptRing)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Arg(0);
KEZ_BATCH(BM_EncryptSign4K_Gpg);
KEZ_BATCH(BM_DecryptVerify4K_Ours);
BENCHMARK(BM_DecryptVerify4K_OursKeptRing)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Arg(0);
KEZ_BATCH(BM_DecryptVerify4K_Gpg);
KEZ_BATCH(BM_EncryptSign10M_Ours);
KEZ_BATCH(BM_EncryptSign10M_Gpg);
KEZ_BATCH(BM_DecryptVerify10M_Ours);
KEZ_BATCH(BM_DecryptVerify10M_Gpg);
BENCHMARK(BM_DecryptVerify4K_OursFirstUse)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3)->Arg(0)->Arg(1);
BENCHMARK(BM_EnvelopeSeal_Ours)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20)->Repetitions(3);
BENCHMARK(BM_EnvelopeSeal_Argon2Tool)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20)->Repetitions(3);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  SetUp();
  benchmark::RunSpecifiedBenchmarks();
  TearDown();
  benchmark::Shutdown();
  return 0;
}
