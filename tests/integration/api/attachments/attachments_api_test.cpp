// Compose and signature attachments through HTTP against the running program: uploads at the
// size limit and one byte over, upload names, download headers, large downloads and their
// ranges, the session-only download addresses, removal, and the records of other users
// answering as unknown ones.
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include <cerrno>
#include <unistd.h>

#include "api_program.h"
#include "util/text.h"

namespace {

using namespace std::chrono_literals;
using kez::testing::ApiProgram;
using Answer = kez::testing::HttpAnswer;
using kez::testing::ShellQuote;
using nlohmann::json;

// 25 * 1024 * 1024 = 26214400 bytes. An upload of exactly this size is accepted, one of 26214401
// bytes is refused with 400, and one 2 MiB larger is refused with 413.
constexpr uint64_t kLimit = 25ull * 1024 * 1024;
// The cases share one running program, so they are kept apart by TearDown, which empties the
// attachment and account tables. Requests take one of two roads: Upload and Api send the bearer
// token without a cookie, Browser sends a cookie without the token. Results are then checked in
// three places: the HTTP answer, the database row and the file on disk.
class AttachmentsApiTest : public kez::testing::ProgramSuite<AttachmentsApiTest> {
 protected:
  void SetUp() override {
    ProgramSuite::SetUp();
    // A failed ASSERT in the base SetUp returns from that function alone. Without this check the
    // code below would go on and use a push client that does not exist when the program failed to
    // start.
    if (HasFatalFailure()) return;
    // The push client's session is the browser's: an API call with the bearer token in it
    // stores the login there.
    const std::string set_cookie = P().Push().SetCookie();
    // Keeps the "name=value" pair and drops attributes: "sid=abc; Path=/" becomes "sid=abc". With
    // no ';' find gives npos and the whole text stays.
    cookie_ = set_cookie.substr(0, set_cookie.find(';'));
    ASSERT_FALSE(cookie_.empty());
    // Has to come before a Browser call with cookie_: the download addresses take their login from
    // the session, and until this request the session has none.
    ASSERT_EQ(Curl("-H " + ShellQuote("Cookie: " + cookie_) + " " + Bearer() + " " + Url("/api/version")).status, 200);
  }
  void TearDown() override {
    // Uploads of the system's temporary folder go with their rows.
    for (const auto& table : {"email_attachment", "signature_attachment"}) {
      // Opened inside the loop, so that the statement and the connection are closed again before
      // the DELETE below opens a writing one.
      SQLite::Database db(P().Run().Database().string(), SQLite::OPEN_READONLY);
      // The paths are known from the rows alone, so they are read before the rows are deleted. A
      // file that a case has already removed does no harm, as remove then just returns false.
      SQLite::Statement q(db, std::string("SELECT attachment_path FROM ") + table);
      while (q.executeStep()) std::filesystem::remove(q.getColumn(0).getString());
    }
    // The accounts go too, because two cases insert an account with the fixed id 31 and the second
    // insert would otherwise collide.
    P().Exec("DELETE FROM email_attachment; DELETE FROM signature_attachment; DELETE FROM email_account");
  }

  // A piece of shell text, not a bare header: the value contains spaces and is quoted here, so
  // callers join it to other arguments with a space and must not quote it again.
  static std::string Bearer() { return "-H " + ShellQuote(std::string("Authorization: Bearer ") + kez::testing::kClientToken); }
  static std::string Url(const std::string& path) { return kez::testing::LocalUrl(path); }

  // One curl run (its arguments as a shell text).
  Answer Curl(const std::string& args) { return kez::testing::Curl(args, P().Run().Root()); }
  // A multipart upload with the bearer token: the file part "file" sent under `sent_name`,
  // plus form fields.
  Answer Upload(const std::string& path, const std::string& file, const std::string& sent_name,
                const std::vector<std::pair<std::string, std::string>>& fields = {}) {
    // There is no -X here: the -F parts make curl send a multipart POST. With neither a file nor
    // fields curl would send a plain GET, so a caller that leaves out the file passes at least one
    // field.
    std::string args = Bearer();
    // An empty `file` leaves the part out altogether, which is how the "no file" cases are made.
    // The inner quotes let the name contain spaces or ';', but a double quote in sent_name would
    // end it early.
    if (!file.empty()) args += " -F " + ShellQuote("file=@" + file + ";filename=\"" + sent_name + "\"");
    // curl reads a field value that begins with '@' or '<' as the name of a file to send, so the
    // values passed here must not begin with either.
    for (const auto& [k, v] : fields) args += " -F " + ShellQuote(k + "=" + v);
    return Curl(args + " " + Url(path));
  }
  Answer Api(const std::string& method, const std::string& path) {
    // Sends no cookie, so an answer from here shows what the token alone opens.
    return Curl("-X " + method + " " + Bearer() + " " + Url(path));
  }
  // GET of a download address with a session cookie only ("" sends none).
  Answer Browser(const std::string& path, const std::string& cookie) {
    // Leaves the bearer token out on purpose: with it, a passing download would not show that the
    // session was enough.
    return Curl((cookie.empty() ? std::string() : "-H " + ShellQuote("Cookie: " + cookie)) + " " + Url(path));
  }
  std::string File(const std::string& name, const std::string& content) {
    auto path = P().Run().Root() / name;
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before curl reads it. A second call with the same name replaces the content.
    std::ofstream(path, std::ios::binary) << content;
    return path.string();
  }
  std::string BigFile(const std::string& name, uint64_t size) {
    auto path = P().Run().Root() / name;
    std::filesystem::remove(path);
    // resize_file needs an existing file, so an empty one is made first.
    std::ofstream(path, std::ios::binary).close();
    // Growing the file fills it with zero bytes, which gives an exact size without building 25 MiB
    // in memory.
    std::filesystem::resize_file(path, size);
    return path.string();
  }
  int64_t Count(const std::string& sql) { return P().Count(sql); }
  std::string Text(const std::string& sql) { return P().Text(sql); }
  // Entries of the program's temporary folder whose name begins with `prefix`.
  static int TempFilesStartingWith(const std::string& prefix) {
    int n = 0;
    // Looks at the folder's direct entries and not into subfolders.
    for (const auto& e : std::filesystem::directory_iterator(P().Run().TempDir())) {
      // rfind with position 0 can match at the very start only, so this is a "starts with" test;
      // the comparison adds 1 or 0.
      n += e.path().filename().string().rfind(prefix, 0) == 0;
    }
    return n;
  }

  // The eight-byte PNG signature, 300 filler bytes and "IEND": 312 bytes that begin like a PNG but
  // are not a picture that can be decoded. Tests compare sizes and bodies with a fresh call, so
  // the result has to stay the same from call to call.
  static std::string Png() { return std::string("\x89PNG\r\n\x1A\n", 8) + std::string(300, '\x01') + "IEND"; }

  // The session of the push client as a "name=value" pair, set anew by SetUp and carrying user 7's
  // login.
  std::string cookie_;
};

// The download headers every stored file is sent with.
void ExpectDownloadHeaders(const Answer& a, const std::string& type, const std::string& disposition, size_t length) {
  EXPECT_EQ(a.status, 200) << a.body;
  // Header names are written in lower case here. The length passed in is the size of the stored
  // content, so a cut or re-encoded body fails at content-length.
  const std::vector<std::pair<std::string, std::string>> want = {
      {"content-type", type},
      {"x-content-type-options", "nosniff"},
      {"content-description", "File Transfer"},
      {"content-disposition", disposition},
      {"expires", "0"},
      {"cache-control", "must-revalidate"},
      {"pragma", "public"},
      {"content-length", std::to_string(length)},
  };
  for (const auto& [name, value] : want) {
    EXPECT_EQ(a.Header(name), value) << name;
    // Looking up the value would not reveal a header sent twice, for example once by the handler
    // and once by the file sender, so the number of occurrences is checked as well.
    EXPECT_EQ(a.HeaderCount(name), 1) << name;
  }
}

TEST_F(AttachmentsApiTest, ComposeUploadsAtTheLimitNamesAndRefusals) {
  // The process id keeps files of another run in the same folder out of the counts, which go by
  // this prefix.
  const std::string tag = "kezatt" + std::to_string(::getpid());
  const std::string exact = BigFile("exact.bin", kLimit), over = BigFile("over.bin", kLimit + 1);
  const std::string small = File("small.txt", "hello");
  struct Case {
    std::string name, file, sent_name;
    std::vector<std::pair<std::string, std::string>> fields;
    int status;
    std::string error;  // error_description of a refusal
    std::string file_name;
    uint64_t size;
    int inline_value;
    std::string id_prefix;
    // Length of the whole id with its prefix: "f_" and 9 more characters make 11, "ii_" and 26
    // more make 29.
    size_t id_size;
  };
  // The inline value is stored as sent when it is a number, and as 0 when it is not ("yes"). Just
  // the value 1 gives the "ii_" id; 2 is stored as 2 but gets an "f_" id like a plain attachment.
  const std::vector<Case> cases = {
      {"exactly the limit", exact, tag + "-exact.bin", {}, 200, "", tag + "-exact.bin", kLimit, 0, "f_", 11},
      {"one byte over", over, tag + "-over.bin", {}, 400, "File size exceed(25 MB).", "", 0, 0, "", 0},
      {"no file", "", "", {{"inline", "1"}}, 400, "File is missing.", "", 0, 0, "", 0},
      {"inline image", small, tag + "-a.png", {{"inline", "1"}}, 200, "", tag + "-a.png", 5, 1, "ii_", 29},
      {"inline 2 is a plain attachment", small, tag + "-b.txt", {{"inline", "2"}}, 200, "", tag + "-b.txt", 5, 2, "f_", 11},
      {"inline not a number", small, tag + "-c.txt", {{"inline", "yes"}}, 200, "", tag + "-c.txt", 5, 0, "f_", 11},
      {"a name with folders", small, "../../etc/" + tag + "-d.txt", {}, 200, "", tag + "-d.txt", 5, 0, "f_", 11},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Counted anew for each case, since the accepted uploads of earlier cases stay until TearDown.
    const int64_t rows = Count("SELECT COUNT(*) FROM email_attachment");
    const int temp_files = TempFilesStartingWith(tag);
    Answer a = Upload("/api/email_attachment", c.file, c.sent_name, c.fields);
    // Fatal, because the code below reads fields that exist only in an answer of the expected
    // kind.
    ASSERT_EQ(a.status, c.status) << a.body;
    if (c.status != 200) {
      EXPECT_EQ(a.Json(), json({{"error", "upload"}, {"error_description", c.error}}));
      EXPECT_EQ(Count("SELECT COUNT(*) FROM email_attachment"), rows);
      // A refused upload must leave no temporary file behind, not even one whose bytes had already
      // arrived in full.
      EXPECT_EQ(TempFilesStartingWith(tag), temp_files);
      continue;
    }
    json att = a.Json()["attachment"];
    ASSERT_TRUE(att.is_object()) << a.body;
    EXPECT_EQ(att["file_name"], c.file_name);
    EXPECT_EQ(att["file_size"], c.size);
    EXPECT_EQ(att["inline"], c.inline_value);
    const std::string xid = att["x_attachment_id"];
    EXPECT_EQ(xid.substr(0, c.id_prefix.size()), c.id_prefix);
    EXPECT_EQ(xid.size(), c.id_size);
    EXPECT_EQ(xid, kez::ToLower(xid));
    const std::string id = std::to_string(att["id"].get<int64_t>());
    // email_id 0 marks an upload that belongs to no message yet; the removal case below depends on
    // this difference.
    EXPECT_EQ(Count("SELECT COUNT(*) FROM email_attachment WHERE id = " + id + " AND kez_user_id = 7 AND email_id = 0 "
                    "AND inline = " + std::to_string(c.inline_value) + " AND x_attachment_id = '" + xid +
                    "' AND file_name = '" + c.file_name + "'"),
              1);
    const std::filesystem::path stored = Text("SELECT attachment_path FROM email_attachment WHERE id = " + id);
    // For the name "../../etc/..." this shows that the folders in it had no say in where the file
    // was stored.
    EXPECT_EQ(stored.parent_path(), P().Run().TempDir());
    EXPECT_EQ(std::filesystem::file_size(stored), c.size);
    // Counting by prefix also shows that the stored file's name begins with the name that was
    // sent.
    EXPECT_EQ(TempFilesStartingWith(tag), temp_files + 1);
  }

  // Two uploads of one name in the same second are two files.
  Answer first = Upload("/api/email_attachment", small, tag + "-same.txt");
  // The second upload has other content, so that an overwritten file would show up below even if
  // the two paths differed.
  Answer second = Upload("/api/email_attachment", File("other.txt", "other"), tag + "-same.txt");
  ASSERT_EQ(first.status, 200);
  ASSERT_EQ(second.status, 200);
  auto path_of = [&](const Answer& a) {
    return Text("SELECT attachment_path FROM email_attachment WHERE id = " +
                std::to_string(a.Json()["attachment"]["id"].get<int64_t>()));
  };
  EXPECT_NE(path_of(first), path_of(second));
  EXPECT_EQ(kez::ReadFile(path_of(first)).value_or(""), "hello");
  EXPECT_EQ(kez::ReadFile(path_of(second)).value_or(""), "other");

  // A body too large for any upload is refused before it is read.
  EXPECT_EQ(Upload("/api/email_attachment", BigFile("huge.bin", kLimit + (2u << 20)), tag + "-huge.bin").status, 413);
  // The upload above has 26214400 + 2097152 = 28311552 bytes. It must not leave a partly written
  // file either.
  EXPECT_EQ(TempFilesStartingWith(tag + "-huge"), 0);
  // These sources lie in the program's root folder and have no row, so TearDown would not find
  // them.
  for (const auto& f : {exact, over}) std::filesystem::remove(f);
}

TEST_F(AttachmentsApiTest, ComposeDownloadsNeedTheOwnerAndForDownloadAddressesTheSession) {
  Answer up = Upload("/api/email_attachment", File("logo.png", Png()), "Logo (1) \xC3\xA9.png", {{"inline", "1"}});
  ASSERT_EQ(up.status, 200) << up.body;
  const std::string id = std::to_string(up.Json()["attachment"]["id"].get<int64_t>());
  // The name goes out twice. In the plain form each of the two UTF-8 bytes of the accented letter
  // becomes '_', hence "__"; the filename* form keeps them as %C3%A9 and also encodes the space
  // and the brackets.
  const std::string disposition = "attachment; filename=\"Logo (1) __.png\"; filename*=UTF-8''Logo%20%281%29%20%C3%A9.png";

  for (const auto& [label, a] : {std::pair{"api", Api("GET", "/api/email_attachment/" + id)},
                                 std::pair{"download address", Browser("/attachment/download/" + id, cookie_)}}) {
    SCOPED_TRACE(label);
    ExpectDownloadHeaders(a, "image/png", disposition, Png().size());
    // EXPECT_TRUE on a comparison, unlike EXPECT_EQ, does not print the binary bodies when it
    // fails.
    EXPECT_TRUE(a.body == Png());
  }

  // Markup is never sent as markup.
  Answer page = Upload("/api/email_attachment", File("page.html", "<html><script>alert(1)</script></html>"), "page.html");
  ASSERT_EQ(page.status, 200);
  const std::string page_id = std::to_string(page.Json()["attachment"]["id"].get<int64_t>());
  // Although the name ends in .html, the type is a generic one, so a browser is given nothing to
  // render; 38 is the length of the markup in bytes.
  ExpectDownloadHeaders(Api("GET", "/api/email_attachment/" + page_id), "application/octet-stream",
                        "attachment; filename=\"page.html\"; filename*=UTF-8''page.html", 38);

  // Another user's attachment (a received message's, with its file) answers as an unknown one.
  const std::string foreign_file = File("foreign.png", Png());
  // The row points to a file that exists, so a 404 for it comes from the owner check and not from
  // a missing file.
  P().Exec("INSERT INTO email_attachment (id, email_id, file_name, message_id, attachment_path, kez_user_id, "
           "x_attachment_id, inline) VALUES (9001, 55, 'foreign.png', 'm@x', '" + foreign_file + "', 99, 'f_x', 0)");
  struct Case {
    std::string name;
    Answer answer;
    int status;
    json body;  // null: an empty body
  };
  const json invalid = {{"error", "invalid_access_token"}, {"error_description", "The access token is invalid"}};
  // The requests run while this list is built, in the order written; the loop below only compares
  // the answers. The last four show that neither login replaces the other: the token does not open
  // a download address and the session does not open the API.
  const std::vector<Case> cases = {
      {"another user's, api", Api("GET", "/api/email_attachment/9001"), 404, nullptr},
      {"another user's, download address", Browser("/attachment/download/9001", cookie_), 404, nullptr},
      {"another user's, delete", Api("DELETE", "/api/email_attachment/9001"), 404, nullptr},
      {"unknown", Api("GET", "/api/email_attachment/123456"), 404, nullptr},
      {"not a number", Api("GET", "/api/email_attachment/abc"), 404, nullptr},
      {"download address without a session", Browser("/attachment/download/" + id, ""), 401, invalid},
      {"download address with an unknown session", Browser("/attachment/download/" + id, cookie_.substr(0, cookie_.find('=')) + "=forged"), 401, invalid},
      {"bearer token but no session", Curl(Bearer() + " " + Url("/attachment/download/" + id)), 401, invalid},
      {"api without a token", Browser("/api/email_attachment/" + id, cookie_), 401, invalid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.answer.status, c.status);
    if (c.body.is_null()) {
      EXPECT_EQ(c.answer.body, "");
    } else {
      EXPECT_EQ(c.answer.Json(), c.body) << c.answer.body;
    }
    // A refusal must not carry the file's name in a header either.
    EXPECT_EQ(c.answer.Header("content-disposition"), "");
  }
  // The list above included a DELETE of this attachment, so both its file and its row are checked
  // afterwards.
  EXPECT_TRUE(std::filesystem::exists(foreign_file));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM email_attachment WHERE id = 9001"), 1);

  // A session whose login expired no longer opens the download address.
  P().Exec("INSERT INTO oauth_access_tokens (resource_owner_id, server_token, server_refresh_token, client_token, "
           "expires_in, created_at) VALUES (7, 's', 'r', 'short-lived-token', 4, " +
           std::to_string(std::time(nullptr)) + ")");
  // The token lasts 4 seconds from a creation time cut to whole seconds. Created at 10.9 it counts
  // as 10 and ends at 14, so it may live for little more than 3 seconds.
  const auto login_at = std::chrono::steady_clock::now();
  // Sent without a cookie, so the program opens a new session and returns its cookie, and the one
  // in cookie_ keeps its longer login.
  Answer login = Curl("-H 'Authorization: Bearer short-lived-token' " + Url("/api/version"));
  ASSERT_EQ(login.status, 200);
  const std::string short_cookie = login.Header("set-cookie").substr(0, login.Header("set-cookie").find(';'));
  ASSERT_FALSE(short_cookie.empty());
  Answer fresh = Browser("/attachment/download/" + id, short_cookie);
  // On a slow machine the token may have run out before this answer came, so the 200 is expected
  // only within the 3 seconds that are certain.
  if (std::chrono::steady_clock::now() - login_at < 3s) {
    EXPECT_EQ(fresh.status, 200);
  }
  // 5 seconds is past the longest possible life of 4. The cookie is the same as before, so the 401
  // comes from the age of the login.
  std::this_thread::sleep_until(login_at + 5s);
  EXPECT_EQ(Browser("/attachment/download/" + id, short_cookie).status, 401);
  // TearDown does not clear this table, so the row is removed here.
  P().Exec("DELETE FROM oauth_access_tokens WHERE client_token = 'short-lived-token'");

  // A row whose file went: 404 with the failed operation, not the path.
  const std::string path = Text("SELECT attachment_path FROM email_attachment WHERE id = " + id);
  std::filesystem::remove(path);
  Answer gone = Api("GET", "/api/email_attachment/" + id);
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(gone.Json()["Op"], "open");
  EXPECT_EQ(gone.Json()["Err"], ENOENT);
  // The answer names neither the stored file nor, by the check for '/', a folder on the way to it.
  EXPECT_EQ(gone.body.find(std::filesystem::path(path).filename().string()), std::string::npos) << gone.body;
  EXPECT_EQ(gone.body.find("/"), std::string::npos) << gone.body;
}

// Downloads of several MiB are streamed from the stored file: both kinds arrive byte for byte
// at each address with their download headers, and a single byte range is answered 206.
TEST_F(AttachmentsApiTest, LargeDownloadsArriveWholeAndAnswerRanges) {
  // A signature upload that names an account needs one owned by user 7; this is the account the
  // second kind uses.
  P().Exec("INSERT INTO email_account (id, email_account_email, email_account_kez_user_id, email_account_enabled) VALUES "
           "(31, 'ada@example.org', 7, 1)");
  std::string content = "%PDF-1.4\n";
  // Fills up to 6 * 1048576 + 123 = 6291579 bytes, a size that is no multiple of a usual block.
  // The i / 7 term makes the pattern repeat after 896 bytes instead of 256; no power of two is a
  // multiple of 896, so blocks of such a size put in the wrong place change the content.
  for (size_t i = 0; content.size() < 6u * 1024 * 1024 + 123; ++i) content += static_cast<char>((i * 131 + i / 7) % 256);
  const std::string file = File("report.pdf", content);
  const std::string disposition = "attachment; filename=\"report.pdf\"; filename*=UTF-8''report.pdf";
  struct Kind {
    // `api` and `download` are address beginnings that end in '/', to which the id is added.
    std::string upload, api, download;
    std::vector<std::pair<std::string, std::string>> fields;
  };
  const std::vector<Kind> kinds = {
      {"/api/email_attachment", "/api/email_attachment/", "/attachment/download/", {}},
      {"/api/signature_attachment", "/api/signature_attachment/", "/signature_attachment/download/",
       {{"email_account_id", "31"}}},
  };
  for (const auto& k : kinds) {
    SCOPED_TRACE(k.upload);
    Answer up = Upload(k.upload, file, "report.pdf", k.fields);
    ASSERT_EQ(up.status, 200) << up.body;
    const std::string id = std::to_string(up.Json()["attachment"]["id"].get<int64_t>());
    for (const auto& a : {Api("GET", k.api + id), Browser(k.download + id, cookie_)}) {
      ExpectDownloadHeaders(a, "application/pdf", disposition, content.size());
      EXPECT_EQ(a.body.size(), content.size());
      EXPECT_TRUE(a.body == content) << "the file arrives byte for byte";
    }
    // Both ends of a byte range count: 5242880 to 5242899 is 20 bytes, starting 5 MiB into the
    // file.
    Answer part = Curl("-H 'Range: bytes=5242880-5242899' " + Bearer() + " " + Url(k.api + id));
    EXPECT_EQ(part.status, 206);
    EXPECT_EQ(part.Header("content-range"), "bytes 5242880-5242899/" + std::to_string(content.size()));
    EXPECT_EQ(part.Header("content-disposition"), disposition);
    EXPECT_TRUE(part.body == content.substr(5242880, 20));
  }
}

TEST_F(AttachmentsApiTest, ComposeRemovalTakesOnlyTheUsersUnsentUploads) {
  Answer own = Upload("/api/email_attachment", File("mine.txt", "mine"), "mine.txt");
  Answer sent = Upload("/api/email_attachment", File("sent.txt", "sent"), "sent.txt");
  ASSERT_EQ(own.status, 200);
  ASSERT_EQ(sent.status, 200);
  const std::string own_id = std::to_string(own.Json()["attachment"]["id"].get<int64_t>());
  const std::string sent_id = std::to_string(sent.Json()["attachment"]["id"].get<int64_t>());
  const std::string own_path = Text("SELECT attachment_path FROM email_attachment WHERE id = " + own_id);
  const std::string sent_path = Text("SELECT attachment_path FROM email_attachment WHERE id = " + sent_id);
  // Makes the second upload look like part of a sent message, with the row's owner and file
  // unchanged.
  P().Exec("UPDATE email_attachment SET email_id = 77, message_id = 'sent@x' WHERE id = " + sent_id);

  Answer refused = Api("DELETE", "/api/email_attachment/" + sent_id);
  // 403 and not 404: the record is the user's own, so its existence is no secret, but it belongs
  // to a message now.
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.body, "");
  EXPECT_TRUE(std::filesystem::exists(sent_path));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM email_attachment WHERE id = " + sent_id), 1);

  Answer removed = Api("DELETE", "/api/email_attachment/" + own_id);
  EXPECT_EQ(removed.status, 204);
  EXPECT_EQ(removed.body, "");
  EXPECT_FALSE(std::filesystem::exists(own_path));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM email_attachment WHERE id = " + own_id), 0);
  // The row is gone after the first removal, so a repeated one answers like an unknown id.
  EXPECT_EQ(Api("DELETE", "/api/email_attachment/" + own_id).status, 404);

  // The routed handlers of their own nothing: an empty 200, nothing changed.
  const std::vector<std::pair<std::string, std::string>> empty_routes = {
      {"GET", "/api/email_attachment"},
      {"PUT", "/api/email_attachment/" + sent_id},
      {"GET", "/api/signature_attachment"},
      {"PUT", "/api/signature_attachment/1"},
  };
  for (const auto& [method, path] : empty_routes) {
    SCOPED_TRACE(method + " " + path);
    Answer a = Api(method, path);
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, "");
  }
  // One of the requests above was a PUT on this very attachment.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM email_attachment WHERE id = " + sent_id), 1);
}

TEST_F(AttachmentsApiTest, SignatureAttachmentsUploadDownloadAndDelete) {
  // Account 31 belongs to user 7 and account 32 to user 99, for the refusal below.
  P().Exec("INSERT INTO email_account (id, email_account_email, email_account_kez_user_id, email_account_enabled) VALUES "
           "(31, 'ada@example.org', 7, 1), (32, 'eve@example.org', 99, 1)");
  const std::string png = File("logo.png", Png());
  const std::string sig_dir = (P().Run().Root() / "cache" / "Kestrune" / "mail" / "signature" / "attachment").string();
  // The lower bound for the time in the stored file names, taken in whole seconds like the names
  // themselves.
  const int64_t before = static_cast<int64_t>(std::time(nullptr));

  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> fields;
    std::string sent_name;
    int64_t account;  // the record's account; -1 for a refusal
    int inline_value;
    std::string id_prefix;
  };
  const std::vector<Case> cases = {
      {"global signature", {{"inline", "1"}}, "logo.png", 0, 1, "ii_"},
      {"own account, a name with folders", {{"email_account_id", "31"}}, "a/b/../logo.png", 31, 0, "f_"},
      {"inline 2", {{"email_account_id", "31"}, {"inline", "2"}}, "logo.png", 31, 2, "f_"},
  };
  // Filled in the order of the cases, which the later steps rely on: index 0 is the global
  // signature, 1 and 2 are the two uploads for account 31.
  std::vector<std::string> ids, paths;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Answer a = Upload("/api/signature_attachment", png, c.sent_name, c.fields);
    ASSERT_EQ(a.status, 200) << a.body;
    json att = a.Json()["attachment"];
    EXPECT_EQ(att["file_name"], "logo.png");
    EXPECT_EQ(att["file_size"], Png().size());
    EXPECT_EQ(att["inline"], c.inline_value);
    EXPECT_EQ(att["x_attachment_id"].get<std::string>().substr(0, c.id_prefix.size()), c.id_prefix);
    const std::string id = std::to_string(att["id"].get<int64_t>());
    EXPECT_EQ(Count("SELECT COUNT(*) FROM signature_attachment WHERE id = " + id + " AND kez_user_id = 7 AND "
                    "email_account_id = " + std::to_string(c.account) + " AND file_name = 'logo.png' AND inline = " +
                    std::to_string(c.inline_value)),
              1);
    const std::filesystem::path stored = Text("SELECT attachment_path FROM signature_attachment WHERE id = " + id);
    EXPECT_EQ(stored.parent_path(), std::filesystem::path(sig_dir));
    const std::string name = stored.filename().string();
    const std::string prefix = std::to_string(c.account) + "_";
    ASSERT_EQ(name.substr(0, prefix.size()), prefix) << name;
    // A name such as "31_1700000000..._logo.png" loses "31_" first; atoll then reads digits up to
    // the first other character and gives 1700000000. What stands between the digits and the
    // ending is left open.
    const int64_t seconds = std::atoll(name.substr(prefix.size()).c_str());
    EXPECT_GE(seconds, before);
    EXPECT_LE(seconds, static_cast<int64_t>(std::time(nullptr)));
    // 9 is the length of "_logo.png". For the case "a/b/../logo.png" this also shows that the
    // folders were dropped.
    EXPECT_EQ(name.substr(name.size() - 9), "_logo.png");
    EXPECT_EQ(kez::ReadFile(stored).value_or(""), Png());
    ids.push_back(id);
    paths.push_back(stored.string());
  }
  // The two uploads of logo.png for account 31 kept two files.
  EXPECT_NE(paths[1], paths[2]);
  // What the account views list for the global signature: the user's records of account 0.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM signature_attachment WHERE email_account_id = 0 AND kez_user_id = 7"), 1);

  // Refusals store nothing.
  const int64_t rows = Count("SELECT COUNT(*) FROM signature_attachment");
  // A default-made directory_iterator is the end, so the distance is the number of entries in the
  // folder.
  const size_t files = std::distance(std::filesystem::directory_iterator(sig_dir), std::filesystem::directory_iterator());
  struct Refusal {
    std::string name, file;
    std::vector<std::pair<std::string, std::string>> fields;
    int status;
    std::string body;
  };
  const std::vector<Refusal> refusals = {
      {"one byte over", BigFile("sig-over.bin", kLimit + 1), {}, 400,
       R"({"error":"upload","error_description":"File size exceed(25 MB)."})"},
      {"no file", "", {{"inline", "1"}}, 400, R"({"error":"upload","error_description":"File is missing."})"},
      {"another user's account", png, {{"email_account_id", "32"}}, 404, ""},
      {"unknown account", png, {{"email_account_id", "4040"}}, 404, ""},
  };
  // Another user's account and an unknown one give the same empty 404, so the answer does not tell
  // whether an account exists.
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.name);
    Answer a = Upload("/api/signature_attachment", r.file, "x.png", r.fields);
    EXPECT_EQ(a.status, r.status);
    // An empty expected body is compared as text, because json::parse throws on empty input.
    if (r.body.empty()) {
      EXPECT_EQ(a.body, "");
    } else {
      EXPECT_EQ(a.Json(), json::parse(r.body)) << a.body;
    }
    EXPECT_EQ(Count("SELECT COUNT(*) FROM signature_attachment"), rows);
    // Catches a file that was written before the size or the account was checked and then left
    // behind.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(sig_dir), std::filesystem::directory_iterator()),
              static_cast<std::ptrdiff_t>(files));
  }
  // Exactly the limit is kept.
  const std::string exact = BigFile("sig-exact.bin", kLimit);
  Answer at_limit = Upload("/api/signature_attachment", exact, "exact.bin");
  ASSERT_EQ(at_limit.status, 200) << at_limit.body;
  EXPECT_EQ(at_limit.Json()["attachment"]["file_size"], kLimit);

  // Downloads under /api and at the address signature HTML uses.
  const std::string disposition = "attachment; filename=\"logo.png\"; filename*=UTF-8''logo.png";
  ExpectDownloadHeaders(Api("GET", "/api/signature_attachment/" + ids[0]), "image/png", disposition, Png().size());
  Answer browser = Browser("/signature_attachment/download/" + ids[0], cookie_);
  ExpectDownloadHeaders(browser, "image/png", disposition, Png().size());
  EXPECT_TRUE(browser.body == Png());
  Answer no_session = Browser("/signature_attachment/download/" + ids[0], "");
  EXPECT_EQ(no_session.status, 401);
  EXPECT_EQ(no_session.Json(), json({{"error", "invalid_access_token"}, {"error_description", "The access token is invalid"}}));

  // Another user's record answers as an unknown one everywhere and stays.
  const std::string foreign_file = File("foreign-sig.png", Png());
  // Has a real file, like the foreign attachment of the compose case, so the 404s below come from
  // the owner check.
  P().Exec("INSERT INTO signature_attachment (id, email_account_id, file_name, attachment_path, kez_user_id, "
           "x_attachment_id, inline) VALUES (9002, 32, 'e.png', '" + foreign_file + "', 99, 'f_y', 1)");
  EXPECT_EQ(Api("GET", "/api/signature_attachment/9002").status, 404);
  EXPECT_EQ(Browser("/signature_attachment/download/9002", cookie_).status, 404);
  EXPECT_EQ(Api("DELETE", "/api/signature_attachment/9002").status, 404);
  EXPECT_TRUE(std::filesystem::exists(foreign_file));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM signature_attachment WHERE id = 9002"), 1);

  // Delete: file and record go; the other upload of the same name keeps its file.
  Answer del = Api("DELETE", "/api/signature_attachment/" + ids[1]);
  EXPECT_EQ(del.status, 204);
  EXPECT_EQ(del.body, "");
  EXPECT_FALSE(std::filesystem::exists(paths[1]));
  EXPECT_TRUE(std::filesystem::exists(paths[2]));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM signature_attachment WHERE id = " + ids[1]), 0);
  EXPECT_EQ(Api("GET", "/api/signature_attachment/" + ids[1]).status, 404);
  EXPECT_EQ(Api("DELETE", "/api/signature_attachment/" + ids[1]).status, 404);

  // A record whose file went outside the program: the download says so without the path, the
  // delete still succeeds.
  std::filesystem::remove(paths[2]);
  Answer gone = Api("GET", "/api/signature_attachment/" + ids[2]);
  EXPECT_EQ(gone.status, 404);
  // The whole object is compared, so an added field such as a path would fail here.
  EXPECT_EQ(gone.Json(), json({{"Op", "open"}, {"Err", ENOENT}}));
  EXPECT_EQ(Api("DELETE", "/api/signature_attachment/" + ids[2]).status, 204);
  // refusals[0].file is the source one byte over the limit. Both are sources in the root folder;
  // the stored copy of the accepted one goes with its row in TearDown.
  for (const auto& f : {exact, refusals[0].file}) std::filesystem::remove(f);
}

}  // namespace
