// Text helpers: the program's value-to-text rules, format texts with %s/%d/%v/%q/%w/%x verbs,
// case, trimming, splitting and snake-case names.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "util/result.h"

namespace kez {

// One value of a format or log call, in its default text form.
struct FmtArg {
  enum class K { Str, Int, Uint, Dbl, Bool } k;
  std::string s;
  int64_t i = 0;
  uint64_t u = 0;
  double d = 0;
  bool b = false;

  FmtArg(std::string_view v) : k(K::Str), s(v) {}
  FmtArg(const std::string& v) : k(K::Str), s(v) {}
  FmtArg(const char* v) : k(K::Str), s(v ? v : "") {}
  FmtArg(char* v) : k(K::Str), s(v ? v : "") {}
  FmtArg(const Error& e) : k(K::Str), s(e.message) {}
  FmtArg(bool v) : k(K::Bool), b(v) {}
  FmtArg(double v) : k(K::Dbl), d(v) {}
  FmtArg(float v) : k(K::Dbl), d(v) {}
  template <class T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool> && std::is_signed_v<T>, int> = 0>
  FmtArg(T v) : k(K::Int), i(v) {}
  template <class T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool> && std::is_unsigned_v<T>, int> = 0>
  FmtArg(T v) : k(K::Uint), u(v) {}

  std::string Text() const;  // default text form ("true"/"false" for booleans)
};

// Formats with the verbs %s %v %d %q %w %x %X %c and widths/flags such as %02d or %#02x; "%%" is a percent.
std::string GoFormat(std::string_view format, const std::vector<FmtArg>& args);
template <class... A>
std::string Sprintf(std::string_view format, const A&... a) {
  return GoFormat(format, std::vector<FmtArg>{FmtArg(a)...});
}
// Values joined by single blanks in their default text form.
std::string JoinValues(const std::vector<FmtArg>& args);
// Double-quoted text with Go-style escapes.
std::string Quote(std::string_view s);
// The quoted string of IMAP commands and mail headers: double quotes around the text, a
// backslash before every '"' and '\\', every other byte as it is. Callers keep CR, LF and NUL out.
std::string QuotedString(std::string_view s);
// Appends the code point as UTF-8 (the caller passes a Unicode scalar value).
void AppendUtf8(std::string& out, uint32_t cp);
// Reads one code point of UTF-8 at `i` and moves past it; false (and `i` unmoved) on a
// malformed, overlong or surrogate sequence.
bool NextUtf8CodePoint(std::string_view s, size_t& i, uint32_t& cp);
bool IsValidUtf8(std::string_view s);
// Text of unknown 8-bit encoding as UTF-8: its valid UTF-8 sequences are kept, every other
// byte is read as Latin-1.
std::string Utf8OrLatin1(std::string_view s);
// Text fit for a shown field: valid UTF-8 (as Utf8OrLatin1), tab and line breaks as blanks,
// every other control character (C0, DEL, C1, NUL included) left out.
std::string ShownText(std::string_view s);

std::string ToLower(std::string_view s);
std::string ToUpper(std::string_view s);
bool EqualsIgnoreCase(std::string_view a, std::string_view b);
bool StartsWithIgnoreCase(std::string_view s, std::string_view prefix);
std::string Trim(std::string_view s);
std::vector<std::string> Split(std::string_view s, std::string_view sep);  // keeps empty parts
std::string Join(const std::vector<std::string>& parts, std::string_view sep);
std::string ReplaceAll(std::string s, std::string_view from, std::string_view to);
// The whole text as a decimal integer (an optional leading "-", digits only), else none.
std::optional<int64_t> ParseInt64(std::string_view s);
// "EmailAccountKezUserId" -> "email_account_kez_user_id" (a "_" before every inner capital).
std::string SnakeCase(std::string_view name);

}  // namespace kez
