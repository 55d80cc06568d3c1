// The program's JSON text is the library's compact dump with replaced invalid UTF-8, byte for
// byte: every single byte, escapes, multibyte forms valid and invalid, numbers at their limits,
// nesting, and many generated strings of mixed bytes.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include <nlohmann/json.hpp>

#include "util/json_text.h"

namespace kez {
namespace {

// Each test builds JSON values and compares two texts of the same value: JsonText's and the
// library's own dump, which serves as the reference, so hardly any expected output is spelled out.
// Library asks for no indentation, leaves non-ASCII characters unescaped and has invalid UTF-8
// replaced, where the default handler would throw. ExpectSame joins the two and is a template so
// that sorted and insertion-ordered objects both pass through it. The inputs go from single bytes
// to chosen sequences, then numbers and nesting, then generated mixtures.
template <typename Json>
std::string Library(const Json& v) {
  return v.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// The label names the case, since the compared texts may hold bytes that do not print. A mismatch
// does not stop the test.
template <typename Json>
void ExpectSame(const Json& v, const std::string& label) {
  EXPECT_EQ(JsonText(v), Library(v)) << label;
}

TEST(JsonText, EveryByteAloneAndInsideText) {
  for (int c = 0; c < 256; ++c) {
    const std::string one(1, static_cast<char>(c));
    ExpectSame(nlohmann::json(one), "byte " + std::to_string(c));
    // The byte ends the key but is followed by "b" in the value, so a lead byte such as 0xC3 is
    // cut off once by the end of the text and once by an ordinary character.
    ExpectSame(nlohmann::ordered_json{{"k" + one, "a" + one + "b"}}, "byte " + std::to_string(c) + " in key and value");
  }
}

TEST(JsonText, MultibyteFormsValidAndInvalid) {
  const struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"two bytes", "caf\xC3\xA9"},
      {"three bytes", "\xE2\x82\xAC 10"},
      {"four bytes", "\xF0\x9F\x98\x80!"},
      {"highest scalar", "\xF4\x8F\xBF\xBF"},
      {"above U+10FFFF", "\xF4\x90\x80\x80"},
      {"overlong two bytes", "\xC0\xAF"},
      {"overlong three bytes", "\xE0\x80\xAF"},
      {"overlong four bytes", "\xF0\x80\x80\xAF"},
      {"surrogate", "\xED\xA0\x80"},
      {"last before surrogates", "\xED\x9F\xBF"},
      {"lone continuation", "a\x80z"},
      {"truncated at the end", "ab\xE2\x82"},
      {"truncated in the middle", "\xE2\x82x\"q\""},
      {"five-byte lead", "\xF8\x88\x80\x80\x80"},
      {"lead 0xFF", "\xFF"},
      {"quotes, backslash and controls around UTF-8", "\"\xC3\xA9\\\x01\x1F\x7F\t\r\n\b\f"},
      {"HTML", "<p class=\"note\" style=\"color:#222\">Tom &amp; \"Jerry\" \xE2\x80\x94 caf\xC3\xA9</p>\n"},
      {"empty", ""},
  };
  for (const auto& c : cases) {
    ExpectSame(nlohmann::ordered_json(c.text), c.name);
    // The braces make an object whose one member has the text as key and the array [text, 1] as
    // value, so keys and array elements are covered besides the bare string.
    ExpectSame(nlohmann::json{{c.text, {c.text, 1}}}, std::string(c.name) + " as key");
  }
}

TEST(JsonText, NumbersLiteralsAndNesting) {
  using ordered = nlohmann::ordered_json;
  // The smallest int64_t has a magnitude one above the largest, so it cannot simply be negated to
  // print its digits. JSON has no NaN or infinity; the library writes null for them.
  const ordered values[] = {
      0,
      -1,
      std::numeric_limits<int64_t>::min(),
      std::numeric_limits<int64_t>::max(),
      std::numeric_limits<uint64_t>::max(),
      1.5,
      -0.0,
      1e300,
      0.1,
      std::nan(""),
      std::numeric_limits<double>::infinity(),
      true,
      false,
      nullptr,
      ordered::object(),
      ordered::array(),
      ordered::binary({1, 2, 3}),
      ordered{{"z", 1}, {"a", {{"nested", ordered::array({1, "two", nullptr, ordered::object()})}}}, {"m", 2.25}},
  };
  int n = 0;
  // The label is the position in the array counted from 0: "value 9" is the NaN.
  for (const auto& v : values) ExpectSame(v, "value " + std::to_string(n++));
  // Member order is kept as inserted (ordered) or sorted (plain), as the library writes it.
  nlohmann::json plain{{"z", 1}, {"a", 2}};
  ExpectSame(plain, "plain object");
}

TEST(JsonText, GeneratedMixedText) {
  // The fixed seed gives the same sequence of cases on every run with the same standard library,
  // so a reported case number can be found again.
  std::mt19937 rng(20261215);
  // Mostly plain text, with escapes, UTF-8 pieces and stray bytes mixed in.
  const std::string pieces[] = {"a", "Z", " ", "<", ">", "&", "\"", "\\", "/", "\n", "\t", "\x01", "\x7F",
                                "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "\x80", "\xC3", "\xE2\x82",
                                "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xFF", "0123456789abcdef"};
  // The upper bound is inclusive, hence the minus one.
  std::uniform_int_distribution<size_t> pick(0, std::size(pieces) - 1);
  std::uniform_int_distribution<int> length(0, 40);
  std::uniform_int_distribution<int> stray(0, 9);
  for (int i = 0; i < 5000; ++i) {
    std::string text;
    const int n = length(rng);
    // One piece in ten on average comes from the whole table; the others are reduced modulo 3 to
    // "a", "Z" or a space. Neighbouring stray pieces can also join up: "\xE2\x82" followed by
    // "\x80" makes a valid three-byte character. A length of 0 gives an empty text and an empty
    // key.
    for (int k = 0; k < n; ++k) text += stray(rng) == 0 ? pieces[pick(rng)] : pieces[pick(rng) % 3];
    nlohmann::ordered_json v{{"text", text}, {text, {text, i}}};
    // Stops at the first mismatch instead of reporting up to 5000 of them.
    ASSERT_EQ(JsonText(v), Library(v)) << "case " << i;
  }
}

}  // namespace
}  // namespace kez
