// Encoded words: our decoder against Python's email package on a table of header values, the
// lenient and strict corners it must keep, and round trips of the encoder.
#include "mime/encoded_word.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>

#include "util/files.h"
#include "util/text.h"

namespace kez::mime {
namespace {

// Decodes each value with Python's email package (default policy) and returns its texts.
std::vector<std::string> PythonDecode(const std::vector<std::string>& values) {
  auto dir = fs::temp_directory_path() / ("kez-ew-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  TempPath cleanup(dir);
  nlohmann::json in = values;
  std::ofstream(dir / "in.json") << in.dump();
  std::ofstream(dir / "run.py") << R"(import sys, json, email, email.policy
vals = json.load(open(sys.argv[1]))
out = []
for v in vals:
    m = email.message_from_bytes(b"Subject: " + v.encode() + b"\n\n", policy=email.policy.default)
    out.append(str(m["Subject"]))
print(json.dumps(out))
)";
  std::string cmd = "/usr/bin/python3 " + (dir / "run.py").string() + " " + (dir / "in.json").string();
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return {};
  std::string text;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) text.append(buf, n);
  EXPECT_EQ(::pclose(p), 0) << "python3 with the email package is needed";
  return nlohmann::json::parse(text).get<std::vector<std::string>>();
}

TEST(EncodedWordTest, DecodeHeaderAgreesWithPython) {
  std::vector<std::string> cases = {
      "plain text stays",
      "=?utf-8?q?caf=C3=A9?=",
      "=?UTF-8?B?w6l0w6k=?=",
      "=?utf-8?q?caf=C3=A9?= =?utf-8?q?_au_lait?=",      // adjacent words join without the blank
      "=?utf-8?q?one?=\r\n =?utf-8?q?two?=",             // and across a fold
      "a =?utf-8?q?x?= b",                                 // plain text around a word stays
      "=?utf-8?x?abc?= =?utf-8?q?ok?=",                    // a bad word stays raw, the next decodes
      "=?ISO-8859-2?Q?=B1?=",                              // the Latin-2 letter, not the Latin-1 sign
      "=?iso-8859-15?q?=A4uro?=",
      "=?KOI8-R?B?8NLJ18XU?=",
      "=?windows-1251?Q?=CF=F0=E8=E2=E5=F2?=",
      "=?Shift_JIS?B?g2WDWINn?=",
      "=?gb2312?B?xOO6ww==?=",
      "=?iso-2022-jp?B?GyRCJEYkOSRIGyhC?=",
      "=?utf-8?b?YWJj=?=",                                 // surplus padding after a whole group
      "=?us-ascii?q?caf=E9?=",
      "Re: =?UTF-8?B?5pel5pys6Kqe44Gu5Lu25ZCN?= (fwd)",
  };
  auto expected = PythonDecode(cases);
  ASSERT_EQ(expected.size(), cases.size());
  WordDecoder d;
  for (size_t i = 0; i < cases.size(); ++i) {
    auto got = d.DecodeHeader(cases[i]);
    ASSERT_TRUE(got) << cases[i] << ": " << got.error().message;
    // Python unfolds CRLF+blank into the blank alone; compare the unfolded forms.
    std::string want = expected[i];
    EXPECT_EQ(*got, want) << cases[i];
  }
}

TEST(EncodedWordTest, StrictAndFailingCorners) {
  WordDecoder d;
  // Missing padding: the word is invalid and stays raw; alone it names where the text breaks.
  EXPECT_EQ(*d.DecodeHeader("x =?utf-8?b?w6?= y"), "x =?utf-8?b?w6?= y");
  auto unpadded = d.Decode("=?utf-8?b?w6k?=");
  ASSERT_FALSE(unpadded);
  EXPECT_EQ(unpadded.error().message, "illegal base64 data at input byte 0");
  // Blanks and the URL-safe alphabet have no place in a B word either.
  EXPECT_FALSE(d.Decode("=?utf-8?b?w6 k?="));
  EXPECT_FALSE(d.Decode("=?utf-8?b?-_-_?="));
  // A Q escape cut short is invalid.
  EXPECT_EQ(*d.DecodeHeader("=?utf-8?q?ab=4?="), "=?utf-8?q?ab=4?=");
  // An unknown charset fails the whole value.
  auto unknown = d.DecodeHeader("=?x-no-such-charset?q?abc?=");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message, "mime: unhandled charset \"x-no-such-charset\"");
  // Charset names iconv would read as the locale or as conversion flags are unhandled too.
  struct Failing {
    const char* value;
    const char* error;
  } failing[] = {
      {"=??q?abc?=", "mime: unhandled charset \"\""},
      {"=?utf-8//IGNORE?q?abc?=", "mime: unhandled charset \"utf-8//IGNORE\""},
      {"=?latin1//TRANSLIT?q?abc?=", "mime: unhandled charset \"latin1//TRANSLIT\""},
  };
  for (const auto& f : failing) {
    auto r = d.DecodeHeader(f.value);
    ASSERT_FALSE(r) << f.value;
    EXPECT_EQ(r.error().message, f.error);
  }
  // A Q escape that is not hexadecimal names the byte.
  auto hex = d.Decode("=?utf-8?q?a=G1?=");
  ASSERT_FALSE(hex);
  EXPECT_EQ(hex.error().message, "mime: invalid hex byte 0x47");
  // A caller's hook replaces the built-in conversion.
  WordDecoder hooked{[](const std::string& cs, std::string_view b) -> Result<std::string> {
    return "[" + cs + ":" + std::string(b) + "]";
  }};
  EXPECT_EQ(*hooked.DecodeHeader("=?ISO-8859-2?Q?ab?="), "[iso-8859-2:ab]");
}

TEST(EncodedWordTest, DecodeSingleWordValidation) {
  WordDecoder d;
  struct Case {
    const char* word;
    const char* want;  // nullptr: invalid
  } cases[] = {
      {"=?utf-8?q?a_b?=", "a b"},
      {"=?utf-8?Q?=c3=a9?=", "\xC3\xA9"},
      {"=?utf-8?q?a?", nullptr},
      {"=??q?abc?=", nullptr},
      {"=?utf-8?qq?abc?=", nullptr},
      {"=?utf-8?q?a?b?=", nullptr},
      {"=?utf-8?z?abc?=", nullptr},
      {"=?utf-8?q?\x01?=", nullptr},
  };
  for (const auto& c : cases) {
    auto r = d.Decode(c.word);
    if (c.want) {
      ASSERT_TRUE(r) << c.word << ": " << r.error().message;
      EXPECT_EQ(*r, c.want) << c.word;
    } else {
      EXPECT_FALSE(r) << c.word;
    }
  }
}

TEST(EncodedWordTest, EncoderSplitsUtf8IntoWholeCharacterWords) {
  std::string chinese;
  for (int i = 0; i < 40; ++i) chinese += "\xE4\xB8\xAD";  // 40 x U+4E2D
  WordDecoder d;
  for (const WordEncoder* enc : {&BEncoding, &QEncoding}) {
    auto words = enc->Words("UTF-8", chinese);
    EXPECT_GT(words.size(), 1u);
    std::string joined;
    for (const auto& w : words) {
      EXPECT_LE(w.size(), kMaxEncodedWordLen) << w;
      auto part = d.Decode(w);
      ASSERT_TRUE(part) << w;
      EXPECT_EQ(part->size() % 3, 0u) << "a character was cut: " << w;
      joined += *part;
    }
    EXPECT_EQ(joined, chinese);
    EXPECT_EQ(*d.DecodeHeader(enc->Encode("UTF-8", chinese)), chinese);
  }
  // Another charset is not split.
  EXPECT_EQ(BEncoding.Words("GB18030", chinese).size(), 1u);
}

// What the encoder writes, folded one word per line as the Subject header is, reads back in
// Python as the original text.
TEST(EncodedWordTest, PythonReadsOurEncodedWords) {
  std::string long_ascii_with_umlaut = "Quarterly report for the regional offices, revised after review \xC3\xBC";
  for (int i = 0; i < 4; ++i) long_ascii_with_umlaut += " and once more with more words in it";
  std::vector<std::string> texts = {
      "caf\xC3\xA9",
      long_ascii_with_umlaut,
      "Gr\xC3\xBC\xC3\x9F" "e \xE2\x80\x94 \xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E \xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82 "
      "\xCE\xB1\xCE\xB2\xCE\xB3 \xF0\x9F\x98\x80\xF0\x9F\x98\x80 mixed scripts in one subject line that runs long",
      "symbols =?_ and ?= inside \xC3\xA9 text",
      "  leading and trailing blanks \xC3\xA9  ",
  };
  std::string cjk;
  for (int i = 0; i < 70; ++i) cjk += "\xE4\xB8\xAD";
  texts.push_back(cjk);
  std::vector<std::string> values;
  for (const WordEncoder* enc : {&BEncoding, &QEncoding})
    for (const auto& t : texts) values.push_back(Join(enc->Words("UTF-8", t), "\r\n "));
  auto decoded = PythonDecode(values);
  ASSERT_EQ(decoded.size(), values.size());
  for (size_t i = 0; i < values.size(); ++i) {
    EXPECT_EQ(decoded[i], texts[i % texts.size()]) << values[i];
    for (const auto& line : Split(values[i], "\r\n")) EXPECT_LE(line.size(), kMaxEncodedWordLen + 1) << line;
  }
}

TEST(EncodedWordTest, EncodeExamples) {
  EXPECT_EQ(QEncoding.Encode("utf-8", "caf\xC3\xA9"), "=?utf-8?q?caf=C3=A9?=");
  EXPECT_EQ(QEncoding.Encode("utf-8", "a b=c?_"), "a b=c?_");  // nothing to encode
  EXPECT_EQ(QEncoding.Encode("utf-8", "a b\xC3\xA9=?"), "=?utf-8?q?a_b=C3=A9=3D=3F?=");
  EXPECT_EQ(BEncoding.Encode("UTF-8", "\xC3\xA9"), "=?UTF-8?b?w6k=?=");
  EXPECT_EQ(BEncoding.Words("UTF-8", ""), std::vector<std::string>{"=?UTF-8?b??="});
}

}  // namespace
}  // namespace kez::mime
