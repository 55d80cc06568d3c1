// Response framing and parsing against captured server responses, fed whole and byte by byte.
#include <gtest/gtest.h>

#include "imap/response.h"
#include "imap/types.h"

namespace kez::imap {
namespace {

// A framed response as it was on the wire: its literals put back in place.
std::string WireOf(const Framed& r) {
  // Each literal's at is an offset into text, where its bytes were cut out, and the literals must
  // be in ascending order. For "* 1 FETCH (BODY[] {3}\r\n)\r\n" the bytes belong at offset 23,
  // right after the announcement's line end.
  std::string out;
  size_t from = 0;
  for (const auto& l : r.literals) {
    out.append(r.text, from, l.at - from);
    out += l.bytes;
    from = l.at;
  }
  out.append(r.text, from);
  return out;
}

// Feeds `wire` in pieces of `step` bytes and collects the framed responses.
std::vector<std::string> FrameAll(const std::string& wire, size_t step) {
  Framer f;
  std::vector<std::string> out;
  for (size_t i = 0; i < wire.size(); i += step) {
    f.Feed(std::string_view(wire).substr(i, step));
    // One feed can complete several responses, so Next is called until it returns success without
    // a response, which means more bytes are needed. An error also ends the loop, since asking
    // again would not get further.
    for (;;) {
      auto next = f.Next();
      EXPECT_TRUE(next);
      if (!next || !*next) break;
      out.push_back(WireOf(next->value()));
    }
  }
  // The wire must end on a complete response, otherwise leftover bytes fail the check here.
  EXPECT_EQ(f.Pending(), 0u);
  return out;
}

// Frames `wire` (one response) and parses what the framer handed out, literals kept apart.
Response ParseOne(const std::string& wire) {
  Framer f;
  f.Feed(wire);
  auto next = f.Next();
  EXPECT_TRUE(next && *next) << wire;
  EXPECT_EQ(f.Pending(), 0u) << wire;
  // If framing failed, the wire form is parsed instead so that the caller still gets something to
  // compare. The failure is already recorded, and an unparsable response comes back as an empty
  // one.
  auto r = next && *next ? ParseResponse(std::move(**next)) : ParseResponse(wire);
  EXPECT_TRUE(r) << (r ? "" : r.error().message);
  return r ? *r : Response{};
}

// The subject is a 25-byte literal whose quotes and parentheses must not be read as syntax. The To
// list holds just a group start, which has a mailbox but no host, and a group end, which is all
// NIL.
const std::string kEnvelopeFetch =
    "* 12 FETCH (UID 4827 FLAGS (\\Seen $Forwarded) INTERNALDATE \" 7-Jul-2023 02:44:25 -0700\" RFC822.SIZE 4286 "
    "ENVELOPE (\"Fri, 7 Jul 2023 02:44:25 -0700\" {25}\r\nSubject with \"quotes\" (x) "
    "((\"=?utf-8?Q?J=C3=B6rg?=\" NIL \"joerg\" \"example.org\")) NIL NIL "
    "((NIL NIL \"undisclosed-recipients\" NIL)(NIL NIL NIL NIL)) "
    "((\"Team\" \"@relay.example:\" \"team\" \"example.com\")(NIL NIL \"bob\" \"example.net\")) NIL "
    "\"<parent@example.org>\" \"<4827@example.org>\"))\r\n";

// The outer multipart has four children: plain text, a nested multipart with html and an image, a
// pdf, and an attached message. The pdf's filename is split over three numbered pieces, two
// percent-encoded and the last one raw UTF-8.
const std::string kNestedStructure =
    "* 3 FETCH (UID 9 BODYSTRUCTURE ("
    "(\"text\" \"plain\" (\"charset\" \"utf-8\") NIL NIL \"quoted-printable\" 120 4 NIL NIL NIL NIL)"
    "((\"text\" \"html\" (\"charset\" \"utf-8\") NIL NIL \"7bit\" 300 10 NIL NIL NIL NIL)"
    "(\"image\" \"png\" (\"name\" \"=?UTF-8?B?QmlsZC5wbmc=?=\") \"<img1@x>\" NIL \"base64\" 2048 NIL (\"inline\" NIL) NIL NIL)"
    " \"related\" (\"boundary\" \"inner\") NIL NIL NIL)"
    "(\"application\" \"pdf\" (\"name\" \"fallback.pdf\") NIL NIL \"base64\" 40000 NIL "
    "(\"attachment\" (\"filename*0*\" \"utf-8''Gr%C3%BC\" \"filename*1*\" \"%C3%9Fe\" \"filename*2\" \" aus K\xC3\xB6ln.pdf\")) NIL NIL)"
    "(\"message\" \"rfc822\" NIL NIL NIL \"7bit\" 500 (NIL \"Inner\" NIL NIL NIL NIL NIL NIL NIL \"<in@x>\") "
    "(\"text\" \"plain\" (\"charset\" \"iso-8859-1\") NIL NIL \"8bit\" 20 1 NIL NIL NIL NIL) 12 NIL NIL NIL NIL)"
    " \"mixed\" (\"boundary\" \"outer\") NIL NIL NIL))\r\n";

TEST(Framer, GivesTheSameResponsesWholeAndByteByByte) {
  const std::string wire =
      "* OK [CAPABILITY IMAP4rev1 LITERAL+ IDLE] ready\r\n" + kEnvelopeFetch + kNestedStructure +
      "* 1 FETCH (BODY[] {0}\r\n)\r\n"
      "* 2 FETCH (BODY[HEADER] {5}\r\n{3}\r\n BODY[TEXT] {2}\r\n\r\n)\r\n"  // literal holding a brace and a line end
      "* LIST (\\HasNoChildren \\Sent) \"/\" \"Sent Items\"\r\n"
      "+ idling\r\n"
      "K7 OK done\r\n";
  auto whole = FrameAll(wire, wire.size());
  ASSERT_EQ(whole.size(), 8u);
  // Small steps cut through line ends, literal announcements and literal bytes, so the framer has
  // to keep its state across feeds. The empty literal must finish without waiting for another
  // byte.
  for (size_t step : {1u, 2u, 3u, 7u, 64u}) EXPECT_EQ(FrameAll(wire, step), whole) << "step " << step;
  // The first literal is the five bytes "{3}\r\n", which look like an announcement. The framer has
  // to skip literal bytes by count and not search them.
  EXPECT_EQ(whole[4], "* 2 FETCH (BODY[HEADER] {5}\r\n{3}\r\n BODY[TEXT] {2}\r\n\r\n)\r\n");
}

TEST(Framer, WaitsForTheWholeLiteral) {
  Framer f;
  f.Feed("* 1 FETCH (BODY[] {10}\r\n01234");
  auto n = f.Next();
  ASSERT_TRUE(n);
  // Five of the ten bytes are here, so Next succeeds but holds no response; a short buffer is not
  // an error.
  EXPECT_FALSE(*n);
  f.Feed("56789)\r\n* 2 EXISTS\r");
  n = f.Next();
  ASSERT_TRUE(n && *n);
  EXPECT_EQ(WireOf(**n), "* 1 FETCH (BODY[] {10}\r\n0123456789)\r\n");
  ASSERT_EQ((*n)->literals.size(), 1u);
  EXPECT_EQ((*n)->literals[0].bytes, "0123456789");
  // The announcement stays in text and only the literal's bytes are taken out, so the parser can
  // still find where the value belongs.
  EXPECT_EQ((*n)->text, "* 1 FETCH (BODY[] {10}\r\n)\r\n");
  n = f.Next();
  ASSERT_TRUE(n);
  EXPECT_FALSE(*n);  // "* 2 EXISTS" lacks its line feed
}

// A body that is most of the buffer is handed out whole; what follows it in the same read
// (another response, the start of the next literal) must stay for the next call.
TEST(Framer, LargeBodiesKeepWhatFollowsThem) {
  const std::string body(200000, 'b');
  const std::string big = "* 1 FETCH (UID 1 BODY[] {200000}\r\n" + body + ")\r\n";
  const std::string small = "* 2 FETCH (UID 2 BODY[] {3}\r\nabc)\r\n";
  const std::string next = "* 3 FETCH (UID 3 BODY[] {70000}\r\n" + std::string(70000, 'c') + ")\r\n";
  const std::string wire = big + small + next + "K1 OK done\r\n";
  // With 65536 the fourth read holds the tail of the first body, the whole second response and the
  // start of the 70000-byte literal. With 199990 the first read stops 44 bytes before the first
  // body ends.
  for (size_t step : {size_t{1000}, size_t{65536}, size_t{199990}, wire.size()}) {
    EXPECT_EQ(FrameAll(wire, step), (std::vector<std::string>{big, small, next, "K1 OK done\r\n"})) << "step " << step;
  }
}

// The size alone must cause the error. No literal bytes follow, so a framer that waited for them
// would report success with nothing ready.
TEST(Framer, RefusesAbsurdLiteral) {
  Framer f;
  f.Feed("* 1 FETCH (BODY[] {99999999999999}\r\n");
  EXPECT_FALSE(f.Next());
}

// The limit counts a response's lines and literals together, and an announced literal in
// full before its bytes arrive; each next response starts from nothing again.
TEST(Framer, LimitsTheWholeResponse) {
  const std::string piece(300, 'x');
  std::string joined = "* 1 FETCH (BODY[] {0}\r\n";
  // Each round adds 306 bytes, so no single line comes near the limit of 1000 used below, but the
  // running total passes it in the fourth round.
  for (int i = 0; i < 8; ++i) joined += piece + " {0}\r\n";
  joined += ")\r\n";
  std::string flood = "* 1 FETCH (BODY[] {0}\r\n";
  // This is 176 bytes on the wire with 26 literals, so it can be refused only if a literal is
  // charged for more than the bytes it carries.
  for (int i = 0; i < 25; ++i) flood += " {0}\r\n";
  flood += ")\r\n";
  struct Case {
    std::string name;
    std::string wire;
    bool fits;
  };
  // The case with 930 bytes is 964 on the wire (25 + 930 + 9), so it too depends on the extra
  // charge per literal. The fitting case is 928 bytes, which leaves that charge at most about 72.
  // Changing the charge in the framer can therefore flip these rows.
  const std::vector<Case> cases = {
      {"short lines joined by empty literals", joined, false},
      {"a flood of empty literals, few bytes on the wire", flood, false},
      {"one literal announced over the limit", "* 1 FETCH (BODY[] {1001}\r\n", false},
      {"literal and lines over the limit", "* 1 FETCH (BODY[] {930}\r\n" + std::string(930, 'b') + " UID 1)\r\n", false},
      {"a line over the limit without its end", "* OK " + std::string(1000, 'a'), false},
      {"just under the limit", "* 1 FETCH (BODY[] {900}\r\n" + std::string(900, 'b') + ")\r\n", true},
  };
  for (const auto& c : cases) {
    for (size_t step : {size_t{1}, size_t{97}, c.wire.size()}) {
      Framer f(1000);
      bool failed = false, got = false;
      // Feeding stops at the first error; what a framer does after one is not tested.
      for (size_t i = 0; i < c.wire.size() && !failed; i += step) {
        f.Feed(std::string_view(c.wire).substr(i, step));
        for (;;) {
          auto n = f.Next();
          if (!n) {
            failed = true;
            EXPECT_NE(n.error().message.find("larger than 1000 bytes"), std::string::npos) << n.error().message;
            break;
          }
          if (!*n) break;
          got = true;
          EXPECT_EQ(WireOf(**n), c.wire);
        }
      }
      EXPECT_EQ(failed, !c.fits) << c.name << " step " << step;
      // A refused case must not hand out any part of the response before it fails.
      EXPECT_EQ(got, c.fits) << c.name << " step " << step;
    }
  }
  // Two responses each under the limit but over it together.
  Framer f(1000);
  // Each copy is 728 bytes and both arrive in one feed. The buffered second response must not
  // count against the first, and the total has to restart between them.
  const std::string one = "* 1 FETCH (BODY[] {700}\r\n" + std::string(700, 'c') + ")\r\n";
  f.Feed(one + one);
  for (int i = 0; i < 2; ++i) {
    auto n = f.Next();
    ASSERT_TRUE(n) << n.error().message;
    ASSERT_TRUE(*n);
    EXPECT_EQ(WireOf(**n), one);
  }
}

// Parsing a framed response moves each literal's buffer into its value, and gives the same
// values as parsing the same response from its wire form.
TEST(Parser, TakesFramedLiteralsWithoutCopying) {
  // The body must be large: a short string may be stored inside the string object, and moving it
  // would then change the address compared below.
  const std::string body(100000, 'm');
  const std::string wire = "* 4 FETCH (UID 8 BODY[] {100000}\r\n" + body + " BODY[HEADER] {0}\r\n FLAGS (\\Seen))\r\n";
  Framer f;
  f.Feed(wire);
  auto n = f.Next();
  ASSERT_TRUE(n && *n);
  ASSERT_EQ((*n)->literals.size(), 2u);
  // The address is taken before the move. Finding it again in the parsed value shows that the
  // buffer was handed over and not copied.
  const char* filled = (*n)->literals[0].bytes.data();
  auto framed = ParseResponse(std::move(**n));
  auto inline_form = ParseResponse(wire);
  ASSERT_TRUE(framed) << framed.error().message;
  ASSERT_TRUE(inline_form);
  ASSERT_EQ(framed->fields.size(), 1u);
  const auto& items = framed->fields[0].list;
  // Names and values alternate in one flat list: UID, 8, BODY[], the body, BODY[HEADER], the empty
  // literal, FLAGS and its list. That puts the two literals at 3 and 5.
  ASSERT_EQ(items.size(), 8u);
  EXPECT_EQ(items[3].text, body);
  EXPECT_EQ(items[3].text.data(), filled);
  EXPECT_EQ(items[5].text, "");
  const auto& same = inline_form->fields[0].list;
  ASSERT_EQ(same.size(), items.size());
  for (size_t i = 0; i < items.size(); ++i) EXPECT_EQ(same[i].AsText(), items[i].AsText()) << i;

  // A literal the text does not announce where the framer kept it is refused.
  Framed moved{"* 4 FETCH (BODY[] {3}\r\n)\r\n", {{5, "abc"}}};
  // The announcement ends at offset 23, but the literal claims offset 5.
  EXPECT_FALSE(ParseResponse(std::move(moved)));
}

TEST(Parser, StatusAndDataResponses) {
  struct Case {
    std::string wire;
    Response::Kind kind;
    std::string tag, name, code, text;
    std::optional<uint32_t> number;
    size_t fields;
  };
  // Names and codes come out in upper case whatever the server sent. A number before the name goes
  // into number, while those after SEARCH become fields. A code with unbalanced parentheses keeps
  // its name and the text after it, so odd server text doesn't lose the status.
  const Case cases[] = {
      {"* OK [UIDVALIDITY 3857529045] UIDs valid\r\n", Response::Kind::Untagged, "", "OK", "UIDVALIDITY", "UIDs valid", {}, 0},
      {"a1 NO [AUTHENTICATIONFAILED] Authentication failed.\r\n", Response::Kind::Tagged, "a1", "NO", "AUTHENTICATIONFAILED", "Authentication failed.", {}, 0},
      {"K2 OK [READ-ONLY] Examine completed (0.001 + 0.000 secs).\r\n", Response::Kind::Tagged, "K2", "OK", "READ-ONLY", "Examine completed (0.001 + 0.000 secs).", {}, 0},
      {"* BYE Server shutting down.\r\n", Response::Kind::Untagged, "", "BYE", "", "Server shutting down.", {}, 0},
      {"* 23 EXISTS\r\n", Response::Kind::Untagged, "", "EXISTS", "", "", 23u, 0},
      {"* 4 expunge\r\n", Response::Kind::Untagged, "", "EXPUNGE", "", "", 4u, 0},
      {"* SEARCH\r\n", Response::Kind::Untagged, "", "SEARCH", "", "", {}, 0},
      {"* SEARCH 2 84 882\r\n", Response::Kind::Untagged, "", "SEARCH", "", "", {}, 3},
      {"+ eyJzdGF0dXMiOiI0MDAifQ==\r\n", Response::Kind::Continuation, "", "", "", "eyJzdGF0dXMiOiI0MDAifQ==", {}, 0},
      {"+\r\n", Response::Kind::Continuation, "", "", "", "", {}, 0},
      {"* OK [PERMANENTFLAGS (\\Deleted \\Seen \\*)] Limited\r\n", Response::Kind::Untagged, "", "OK", "PERMANENTFLAGS", "Limited", {}, 0},
      {"* OK [weird stuff (unbalanced] text\r\n", Response::Kind::Untagged, "", "OK", "WEIRD", "text", {}, 0},
      {"* FLAGS (\\Answered \\Flagged \\Deleted \\Seen \\Draft)\r\n", Response::Kind::Untagged, "", "FLAGS", "", "", {}, 1},
  };
  for (const auto& c : cases) {
    Response r = ParseOne(c.wire);
    EXPECT_EQ(r.kind, c.kind) << c.wire;
    EXPECT_EQ(r.tag, c.tag) << c.wire;
    EXPECT_EQ(r.name, c.name) << c.wire;
    EXPECT_EQ(r.code, c.code) << c.wire;
    EXPECT_EQ(r.text, c.text) << c.wire;
    EXPECT_EQ(r.number, c.number) << c.wire;
    EXPECT_EQ(r.fields.size(), c.fields) << c.wire;
  }
  // Picks the PERMANENTFLAGS row by position, so a row added above it shifts this index. The
  // parenthesised flags count as one argument, a list.
  Response perm = ParseOne(cases[10].wire);
  ASSERT_EQ(perm.code_args.size(), 1u);
  ASSERT_TRUE(perm.code_args[0].IsList());
  EXPECT_EQ(perm.code_args[0].list[2].text, "\\*");
}

TEST(Parser, RejectsBrokenResponses) {
  const char* bad[] = {
      "* 1 FETCH (UID 5\r\n",                  // unterminated list
      "* 1 FETCH (BODY[] \"abc)\r\n",          // unterminated quoted string
      "* LIST (\\Noselect) \"/\" {10}\r\nabc\r\n",  // literal shorter than announced
      "K1 MAYBE\r\n",                          // tagged without a status
      "*FETCH\r\n",
      "* 1 FETCH (BODY[HEADER (UID 4)\r\n",    // unterminated section
  };
  // These go straight to ParseResponse because the framer would hold some of them back: the {10}
  // literal has just five bytes after it and would count as incomplete.
  for (const char* w : bad) EXPECT_FALSE(ParseResponse(w)) << w;
}

TEST(Parser, EnvelopeWithOddAddresses) {
  Response r = ParseOne(kEnvelopeFetch);
  auto m = ParseFetch(r);
  ASSERT_TRUE(m) << m.error().message;
  EXPECT_EQ(m->seq, 12u);
  EXPECT_EQ(m->uid, 4827u);
  ASSERT_TRUE(m->flags);
  EXPECT_EQ(*m->flags, (std::vector<std::string>{"\\Seen", "$Forwarded"}));
  EXPECT_EQ(m->size, 4286u);
  EXPECT_EQ(m->internal_time, 1688723065);  // 2023-07-07 09:44:25 UTC
  ASSERT_TRUE(m->envelope);
  const Envelope& e = *m->envelope;
  EXPECT_EQ(e.subject, "Subject with \"quotes\" (x)");
  ASSERT_EQ(e.from.size(), 1u);
  // Encoded words are left as sent in the envelope; FileName, by contrast, decodes them.
  EXPECT_EQ(e.from[0].name, "=?utf-8?Q?J=C3=B6rg?=");
  EXPECT_EQ(e.from[0].Email(), "joerg@example.org");
  EXPECT_TRUE(e.sender.empty());
  EXPECT_TRUE(e.to.empty());  // only group start and end markers
  ASSERT_EQ(e.cc.size(), 2u);
  EXPECT_EQ(e.cc[0].adl, "@relay.example:");
  EXPECT_EQ(e.cc[1].Email(), "bob@example.net");
  EXPECT_EQ(e.in_reply_to, "<parent@example.org>");
  EXPECT_EQ(e.message_id, "<4827@example.org>");
}

TEST(Parser, NestedBodyStructureWithEncodedNames) {
  // FrameAll puts the wire form back together, so both rounds also cover the parser's own handling
  // of the text without separated literals.
  for (size_t step : {kNestedStructure.size(), size_t{1}}) {
    auto parts = FrameAll(kNestedStructure, step);
    ASSERT_EQ(parts.size(), 1u);
    auto r = ParseResponse(parts[0]);
    ASSERT_TRUE(r);
    auto m = ParseFetch(*r);
    ASSERT_TRUE(m) << m.error().message;
    ASSERT_TRUE(m->body_structure);
    const BodyStructure& b = *m->body_structure;
    // The word "multipart" is not sent at this level. The parser supplies it when a structure
    // begins with a nested list in place of a type string.
    EXPECT_EQ(b.type, "multipart");
    EXPECT_EQ(b.subtype, "mixed");
    EXPECT_EQ(b.Param("boundary"), "outer");
    ASSERT_EQ(b.parts.size(), 4u);
    EXPECT_EQ(b.parts[0].encoding, "quoted-printable");
    EXPECT_EQ(b.parts[0].lines, 4u);
    const BodyStructure& related = b.parts[1];
    EXPECT_EQ(related.subtype, "related");
    ASSERT_EQ(related.parts.size(), 2u);
    EXPECT_EQ(related.parts[1].disposition, "inline");
    EXPECT_EQ(related.parts[1].id, "<img1@x>");
    // The disposition has no filename here, so the name parameter is used, with its encoded word
    // decoded.
    EXPECT_EQ(related.parts[1].FileName(), "Bild.png");
    const BodyStructure& pdf = b.parts[2];
    EXPECT_EQ(pdf.disposition, "attachment");
    EXPECT_EQ(pdf.size, 40000u);
    // The pieces are joined by number: "Gr%C3%BC" and "%C3%9Fe" are percent-decoded under the
    // charset given in the first, and " aus Köln.pdf" is taken as it stands.
    EXPECT_EQ(pdf.FileName(), "Grüße aus Köln.pdf");  // the disposition's name wins over "name"
    const BodyStructure& msg = b.parts[3];
    ASSERT_TRUE(msg.envelope);
    EXPECT_EQ(msg.envelope->subject, "Inner");
    ASSERT_TRUE(msg.message);
    EXPECT_EQ(msg.message->Param("charset"), "iso-8859-1");
    // This is the line count of the attached message as a whole; its text part has its own count
    // of 1.
    EXPECT_EQ(msg.lines, 12u);

    std::vector<std::string> paths;
    b.Walk([&](const BodyStructure& p, const std::string& path) {
      paths.push_back(path + ":" + p.type + "/" + p.subtype);
      return true;
    });
    // The root has an empty path and children are numbered from 1, joined by dots. The walk does
    // not enter the attached message, so nothing appears below 4.
    EXPECT_EQ(paths, (std::vector<std::string>{":multipart/mixed", "1:text/plain", "2:multipart/related", "2.1:text/html",
                                               "2.2:image/png", "3:application/pdf", "4:message/rfc822"}));
  }
}

TEST(Parser, FetchSectionsAndNil) {
  // The section name contains spaces and parentheses, so it must be read up to its closing bracket
  // and not split at the first space.
  Response r = ParseOne(
      "* 5 FETCH (UID 77 BODY[HEADER.FIELDS (SUBJECT FROM)] {10}\r\nSubject:\r\n BODY[]<0> NIL "
      "RFC822.HEADER \"X: y\" BODY[1.MIME] \"\")\r\n");
  auto m = ParseFetch(r);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->uid, 77u);
  ASSERT_TRUE(m->Section("HEADER.FIELDS (SUBJECT FROM)"));
  EXPECT_EQ(*m->Section("HEADER.FIELDS (SUBJECT FROM)"), "Subject:\r\n");
  // The key is the text between the brackets, without the "<0>" origin, so BODY[]<0> is found
  // under the empty name. RFC822.HEADER is likewise stored as HEADER.
  ASSERT_TRUE(m->Section(""));
  EXPECT_EQ(*m->Section(""), "");  // NIL body
  EXPECT_EQ(*m->Section("HEADER"), "X: y");
  // An empty section is still present, unlike TEXT, which the response did not contain.
  EXPECT_TRUE(m->Section("1.MIME"));
  EXPECT_FALSE(m->Section("TEXT"));
}

// The moving form gives the same message and leaves what an update needs in the response.
TEST(Parser, FetchMovesBodiesOnly) {
  Response r = ParseOne("* 4 FETCH (UID 9 FLAGS (\\Seen) BODY[] {5}\r\nhello BODY[HEADER] \"X: y\")\r\n");
  // The copying form has to run first, while the response still owns its bodies.
  auto copied = ParseFetch(r);
  ASSERT_TRUE(copied);
  auto moved = ParseFetch(std::move(r));
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->sections, copied->sections);
  EXPECT_EQ(*moved->Section(""), "hello");
  EXPECT_EQ(moved->uid, 9u);
  // UID, sequence number and flags must survive the move; the section bodies are not checked
  // again.
  auto again = ParseFetch(r);  // NOLINT(bugprone-use-after-move): the client reads it again for updates
  ASSERT_TRUE(again);
  EXPECT_EQ(again->uid, 9u);
  EXPECT_EQ(again->seq, 4u);
  ASSERT_TRUE(again->flags);
  EXPECT_EQ(*again->flags, std::vector<std::string>{"\\Seen"});
}

TEST(Parser, ListEntries) {
  struct Case {
    std::string wire;
    std::string name, delimiter;
    bool selectable;
    std::string special;
  };
  // Names are decoded from modified UTF-7. The last row holds raw 8-bit bytes, which that decoder
  // refuses, so the name falls back to what was sent. A NIL delimiter becomes an empty string.
  const Case cases[] = {
      {"* LIST (\\HasNoChildren \\Sent) \"/\" \"Sent Items\"\r\n", "Sent Items", "/", true, "\\Sent"},
      {"* LIST (\\Noselect \\HasChildren) \".\" \"[Gmail]\"\r\n", "[Gmail]", ".", false, ""},
      {"* LIST (\\HasNoChildren) \".\" Entw&APw-rfe\r\n", "Entwürfe", ".", true, ""},
      {"* LIST () NIL INBOX\r\n", "INBOX", "", true, ""},
      {"* LIST (\\Junk) \"/\" {4}\r\nSpam\r\n", "Spam", "/", true, "\\Junk"},
      {"* LIST () \"/\" \"Caf\xc3\xa9\"\r\n", "Caf\xc3\xa9", "/", true, ""},  // raw UTF-8 kept as sent
  };
  for (const auto& c : cases) {
    auto info = ParseList(ParseOne(c.wire));
    ASSERT_TRUE(info) << c.wire;
    EXPECT_EQ(info->name, c.name);
    EXPECT_EQ(info->delimiter, c.delimiter);
    EXPECT_EQ(info->Selectable(), c.selectable);
    if (!c.special.empty()) {
      EXPECT_TRUE(info->HasAttribute(c.special)) << c.wire;
    }
  }
}

TEST(Parser, InternalDates) {
  struct Case {
    const char* text;
    std::optional<int64_t> unix;
  };
  // The zone is subtracted to get UTC: 01:30 at +0130 is the same instant as midnight at +0000, so
  // rows two and three agree. The day may be padded with a space or a zero, and an unknown month
  // gives no value.
  const Case cases[] = {
      {"17-Jul-1996 02:44:25 -0700", 837596665},
      {" 1-Jan-2024 00:00:00 +0000", 1704067200},
      {"01-Jan-2024 01:30:00 +0130", 1704067200},
      {"31-Foo-2024 00:00:00 +0000", std::nullopt},
      {"garbage", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseInternalDate(c.text), c.unix) << c.text;
  // Output is in UTC, so the -0700 date from the first row comes back as 09:44:25 +0000. The
  // original zone is lost, which is why the round trip below compares instants and not text.
  EXPECT_EQ(FormatInternalDate(837596665), "17-Jul-1996 09:44:25 +0000");
  EXPECT_EQ(ParseInternalDate(FormatInternalDate(1700000000)), 1700000000);
}

}  // namespace
}  // namespace kez::imap
