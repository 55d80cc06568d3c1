// The brand table of sender avatars and the badge initials.
#include "mailbox/avatar.h"

#include <array>
#include <utility>
#include <vector>

#include "util/text.h"

namespace kez::mailbox {
namespace {

// Gives a sender a picture or, separately, a short text for a badge. The picture comes from the
// domain of the address, lower-cased and matched exactly against a fixed table, with Apple's
// subdomains folded into one entry first. The text comes from the display name, with the address
// as fallback. The two functions share no state, and either may return an empty string.
constexpr std::string_view kAppleDomain = "apple.com";

// Domain -> picture file; every domain in lower case.
constexpr std::array<std::pair<std::string_view, std::string_view>, 46> kBrands = {{
    {"nike.com", "nike.svg"},
    {"waze.com", "waze.svg"},
    {"slack.com", "slack.svg"},
    {"vimeo.com", "vimeo.svg"},
    {"yahoo.com", "yahoo.svg"},
    {"yahooinc.com", "yahoo.svg"},
    {"mail.yahooinc.com", "yahoo.svg"},
    {"adobe.com", "adobe.svg"},
    {"apple.com", "apple.svg"},
    {"id.apple.com", "apple.svg"},
    {"gmail.com", "gmail.svg"},
    {"skrill.com", "skrill.svg"},
    {"tumblr.com", "tumblr.svg"},
    {"paypal.com", "paypal.svg"},
    {"mail.paypal.com", "paypal.svg"},
    {"sketch.com", "sketch.svg"},
    {"google.com", "google.svg"},
    {"accounts.google.com", "google.svg"},
    {"icloud.com", "icloud.svg"},
    {"flickr.com", "flickr.svg"},
    {"github.com", "github.svg"},
    {"twitter.com", "twitter.svg"},
    {"youtube.com", "youtube.svg"},
    {"microsoft.com", "microsoft.svg"},
    {"outlook.com", "microsoft.svg"},
    {"hotmail.com", "microsoft.svg"},
    {"email.microsoft.com", "microsoft.svg"},
    {"accountprotection.microsoft.com", "microsoft.svg"},
    {"shopify.com", "shopify.svg"},
    {"behance.net", "behance.svg"},
    {"netflix.com", "netflix.svg"},
    {"linkedin.com", "linkedin.svg"},
    {"payoneer.com", "payoneer.svg"},
    {"polymail.io", "polymail.svg"},
    {"facebook.com", "facebook.svg"},
    {"pinterest.com", "pinterest.svg"},
    {"starbucks.com", "starbucks.svg"},
    {"email.starbucks.com", "starbucks.svg"},
    {"instagram.com", "instagram.svg"},
    {"mcdonalds.com", "mcdonalds.svg"},
    {"protonmail.com", "protonmail.svg"},
    {"soundcloud.com", "soundcloud.svg"},
    {"tripadvisor.com", "tripadvisor.svg"},
    {"play.google.com", "google-play.svg"},
    {"bananarepublic.com", "banana-republic.svg"},
    {"email.bananarepublic.com", "banana-republic.svg"},
}};

// Plain ASCII ranges, independent of the locale. The bytes of a multi-byte UTF-8 character match
// none of them, so no half of such a character can become an initial.
bool IsWordChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// The first UTF-8 character of `s`, whole.
std::string FirstCharacter(std::string_view s) {
  if (s.empty()) return {};
  auto c = static_cast<unsigned char>(s[0]);
  // The high bits of the first byte give the length: 0xC3 >> 5 is 6, so two bytes; 0xE2 >> 4 is
  // 14, so three; 0xF0 >> 3 is 30, so four. A byte that cannot start a character is taken alone,
  // and the min below keeps a cut-off character within the string.
  size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
  return std::string(s.substr(0, std::min(len, s.size())));
}

}  // namespace

std::string GetSenderAvatarByDomain(std::string_view address) {
  size_t at = address.find('@');
  if (at == std::string_view::npos) return {};
  std::string_view rest = address.substr(at + 1);
  std::string domain = ToLower(rest.substr(0, rest.find('@')));
  // Apple sends from many subdomains; they all count as its main domain. A name that only
  // contains it ("notapple.com", "apple.com.evil.test") does not.
  if (domain.ends_with(std::string(".") + std::string(kAppleDomain))) domain = kAppleDomain;
  // Apart from Apple's, a subdomain needs its own row: "mail.paypal.com" is found,
  // "news.paypal.com" is not and gives an empty string.
  for (const auto& [d, picture] : kBrands)
    if (d == domain) return std::string(kBrandedAvatarPath) + std::string(picture);
  return {};
}

std::string FormatKezEmailSenderAvatarText(const store::KezEmailData& data) {
  std::string_view name = data.FromPersonalString;
  while (!name.empty() && name.front() == ' ') name.remove_prefix(1);
  while (!name.empty() && name.back() == ' ') name.remove_suffix(1);
  std::vector<char> initials;
  // Takes the first character of each of the first two words, keeping its case. "Ada Lovelace"
  // gives "AL", "O'Neil" gives "ON" because the apostrophe ends a word, and "Ada" gives just "A".
  for (size_t i = 0; i < name.size() && initials.size() < 2;) {
    if (!IsWordChar(name[i])) {
      ++i;
      continue;
    }
    initials.push_back(name[i]);
    while (i < name.size() && IsWordChar(name[i])) ++i;
  }
  if (!initials.empty()) return std::string(initials.begin(), initials.end());
  // Reached when the name is empty or has no ASCII letter, digit or underscore, as with a name
  // written wholly in Chinese characters.
  return FirstCharacter(data.FromEmailAddress);
}

}  // namespace kez::mailbox
