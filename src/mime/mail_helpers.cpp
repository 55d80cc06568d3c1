// Mail helpers. Boundaries and attachment ids only need to be distinct, not secret, so they
// come from a per-thread fast generator; tokens come from the secure source.
#include "mime/mail_helpers.h"

#include <algorithm>
#include <random>

#include "util/encoding.h"
#include "util/ids.h"
#include "util/text.h"

namespace kez::mime {

namespace {

// The digits of the server's facts a distinct content key ends with.
constexpr size_t kContentKeyDigits = 16;

// Each thread seeds its own engine once, on first use, from four random_device values. Every draw
// changes the engine's state, so keeping it per thread lets callers on different threads draw
// without a lock.
std::mt19937_64& Generator() {
  thread_local std::mt19937_64 gen([] {
    std::random_device rd;
    std::seed_seq seq{rd(), rd(), rd(), rd()};
    return std::mt19937_64(seq);
  }());
  return gen;
}

}  // namespace

std::string GenerateMessageId(std::string_view sender_address) {
  // The last "@" counts because a quoted local part may hold one itself; without any "@" the whole
  // text becomes the domain.
  auto at = sender_address.rfind('@');
  std::string_view domain = at == std::string_view::npos ? sender_address : sender_address.substr(at + 1);
  return "<" + NewUuid() + "_" + NewUniqueId() + "@" + std::string(domain) + ">";
}

std::string CleanMessageId(std::string_view id) {
  std::string out;
  out.reserve(id.size());
  for (char c : id)
    if (c != '<' && c != '>' && c != '"') out += c;
  return out;
}

std::string DistinctContentKey(std::string_view message_id, std::string_view facts) {
  // `facts` needs at least 16 lower-case hex digits: substr takes a shorter text as it is, and
  // MessageIdOfContentKey would then return the whole key instead of the Message-ID.
  return std::string(message_id) + ">" + std::string(facts.substr(0, kContentKeyDigits));
}

std::string ServerFactsOf(uint64_t size, std::string_view date, std::string_view subject, std::string_view header) {
  if (size == 0 || header.find(':') == std::string_view::npos) return "";
  // The lengths keep the border between date and subject unambiguous even if either holds a line
  // break: size 120, date "x" and subject "hi" give "120\n1:x\n2:hi".
  std::string text = std::to_string(size) + "\n" + std::to_string(date.size()) + ":" + std::string(date) + "\n" +
                     std::to_string(subject.size()) + ":" + std::string(subject);
  return HexEncode(Sha256(text));
}

std::string MessageIdOfContentKey(std::string_view key) {
  const size_t at = key.rfind('>');
  // For "a@b>" plus 16 digits, `at` is 3 and 20 - 3 - 1 = 16, so the suffix is cut off. A key of
  // another shape is returned whole.
  if (at == std::string_view::npos || at == 0 || key.size() - at - 1 != kContentKeyDigits) return std::string(key);
  const std::string_view digits = key.substr(at + 1);
  const bool hex = std::all_of(digits.begin(), digits.end(),
                               [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
  return std::string(hex ? key.substr(0, at) : key);
}

bool CarriesMessageIdOf(std::string_view key, std::string_view carried) {
  // The suffix must come off before cleaning, which would remove the ">" that marks it.
  const std::string stored = Trim(CleanMessageId(MessageIdOfContentKey(key)));
  return !stored.empty() && stored == Trim(CleanMessageId(carried));
}

std::vector<std::string> ReferenceMessageIds(std::string_view references) {
  std::vector<std::string> out;
  if (references.empty()) return out;
  for (auto& part : Split(references, " ")) out.push_back(CleanMessageId(part));
  return out;
}

std::string GetRandomString(size_t count) {
  std::uniform_real_distribution<double> uniform(0.0, 1.0);
  std::string out;
  out.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    int r = static_cast<int>(58 * uniform(Generator()));
    if (r > 57) r = 57;  // guards the rare rounding of 58 * (1 - ulp)
    // 58 values cover 10 digits and two runs of 24 letters: 9 gives "9", 10 "A", 33 "X", 34 "a"
    // and 57 "x".
    out += r < 10 ? static_cast<char>('0' + r) : r < 34 ? static_cast<char>('A' + r - 10) : static_cast<char>('a' + r - 34);
  }
  return out;
}

// Letters and digits alone need no quoting, which EncryptedFrame relies on when it writes the
// boundary bare.
std::string CreateBoundary() { return GetRandomString(33); }

std::string CreateAttachmentId(bool inline_part) {
  std::string id = inline_part ? "ii_" + GetRandomString(9) + "_" + GetRandomString(16) : "f_" + GetRandomString(9);
  // Lowering merges the two letter runs, leaving 34 distinct characters.
  return ToLower(id);
}

std::string GetCleanConversationSubject(std::string_view subject) {
  std::string lower = ToLower(subject);
  // Only one marker goes: "Re: Fwd: x" becomes "Fwd: x".
  for (std::string_view marker : {"fwd: ", "r: ", "re: "})
    if (lower.starts_with(marker)) return std::string(subject.substr(marker.size()));
  return std::string(subject);
}

Result<std::string> GetDomainFromEmailAddress(std::string_view address) {
  auto parts = Split(address, "@");
  if (parts.size() != 2) return Fail(ErrorKind::Invalid, "Invalid Email");
  std::string domain = ToLower(parts[1]);
  // Domains are compared whole, so a subdomain or a country variant counts as "other".
  if (domain == "gmail.com") return std::string("gmail");
  if (domain == "yahoo.com") return std::string("yahoo");
  if (domain == "hotmail.com") return std::string("hotmail");
  if (domain == "outlook.com") return std::string("outlook");
  return std::string("other");
}

std::string MultibyteSubstr(std::string_view text, size_t start, size_t length) {
  // Byte offsets of every character start, so the cut never falls inside a sequence.
  std::vector<size_t> starts;
  for (size_t i = 0; i < text.size(); ++i)
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) starts.push_back(i);
  size_t chars = starts.size();
  size_t from = std::min(start, chars);
  // Limiting `length` to what remains before adding keeps a huge value from overflowing. In "aéb"
  // the starts are 0, 1 and 3, so start 1 and length 1 cut bytes 1 to 3, the "é".
  size_t to = std::min(from + std::min(length, chars - from), chars);
  size_t b_from = from < chars ? starts[from] : text.size();
  size_t b_to = to < chars ? starts[to] : text.size();
  return std::string(text.substr(b_from, b_to - b_from));
}

Result<std::string> RandStringBytesRmndr(size_t length) {
  // Tokens must not be drawn from Generator(), whose output can be predicted.
  return RandomText(length, "abcdefghijklmnopqrstuvwxyz0123456789");
}

}  // namespace kez::mime
