// The small endpoints through HTTP: the diagnostics archive (opened by Python's zipfile), the
// version state, the password-reset mail and the provider links.
#include <cstdlib>

#include "rest_program.h"

namespace {

using kez::testing::HttpAnswer;
using kez::testing::ShellQuote;

// The tests use what the base fixture holds: the program's run directory, the fake remote server
// and the signing pair.
class DiagnosticsTest : public kez::testing::RestProgramTest {};

// The archive is checked by a separate Python script, so the program's zip output is read by an
// independent implementation. The missing log comes last because the script still needs the file.
TEST_F(DiagnosticsTest, LogArchiveHoldsTheLogAndAMissingLogAnswers404) {
  // A login answer without the field gives an empty string, which the next line turns into a clear
  // stop.
  const std::string token = Login().value("access_token", "");
  ASSERT_FALSE(token.empty());
  HttpAnswer a = Request("GET", "/api/log/download", {}, token);
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(a.Header("content-type"), "application/zip");
  EXPECT_EQ(a.Header("content-disposition"), "attachment; filename=\"Diagnostics-info-Desktop-v2.2.3.zip\"");
  EXPECT_EQ(a.Header("content-description"), "File Transfer");
  EXPECT_EQ(a.Header("cache-control"), "must-revalidate");
  EXPECT_EQ(a.Header("pragma"), "public");
  EXPECT_EQ(a.Header("expires"), "0");
  EXPECT_EQ(a.Header("content-length"), std::to_string(a.body.size()));

  // One Deflate entry "kez.log" whose bytes are the log as it was (the log only grows after).
  const auto zip = run_.Root() / "download.zip";
  // The temporary stream is closed at the end of the statement, so the whole file is on disk
  // before Python opens it.
  std::ofstream(zip, std::ios::binary) << a.body;
  // The first argument is the archive and the second the live log. The access token is pasted into
  // a Python bytes literal, to prove that the log handed out doesn't contain the token this test
  // logged in with.
  const std::string script =
      "import sys, zipfile\n"
      "z = zipfile.ZipFile(sys.argv[1])\n"
      "infos = z.infolist()\n"
      "assert [i.filename for i in infos] == ['kez.log'], infos\n"
      "assert infos[0].compress_type == zipfile.ZIP_DEFLATED\n"
      "assert z.testzip() is None\n"
      "data = z.read('kez.log')\n"
      "log = open(sys.argv[2], 'rb').read()\n"
      "assert len(data) > 0 and log.startswith(data), (len(data), len(log))\n"
      "assert b'" + token + "' not in data\n";
  const auto py = run_.Root() / "check.py";
  std::ofstream(py) << script;
  // A failed assert makes Python exit with a non-zero status, so zero means that every check in
  // the script held.
  EXPECT_EQ(std::system(("/usr/bin/python3 " + py.string() + " " + ShellQuote(zip.string()) + " " +
                         ShellQuote(run_.LogFile().string()))
                            .c_str()),
            0);

  std::filesystem::remove(run_.LogFile());
  HttpAnswer missing = Request("GET", "/api/log/download", {}, token);
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.Json()["error"], "file_not_found") << missing.body;
  EXPECT_NE(missing.Json()["error_description"].get<std::string>().find("No such file"), std::string::npos);
}

TEST_F(DiagnosticsTest, VersionResetPasswordAndProviderLinks) {
  const std::string token = Login().value("access_token", "");
  // No feed can be reached: the recheck answers null; the stored row, if any, names this version.
  HttpAnswer recheck = Request("POST", "/api/version/recheck", {}, token);
  EXPECT_EQ(recheck.status, 200);
  EXPECT_EQ(recheck.body, "null");
  HttpAnswer version = Request("GET", "/api/version", {}, token);
  // Both outcomes are accepted, since a stored version row may or may not exist: 200 must name
  // this version, and 404 must have an empty body.
  if (version.status == 200) {
    EXPECT_EQ(version.Json()["app_version"], "2.2.3") << version.body;
  } else {
    EXPECT_EQ(version.status, 404);
    EXPECT_EQ(version.body, "");
  }

  struct Case {
    std::string email;
    int status;
    // How many password requests must reach the fake remote server.
    size_t sent;
  };
  const std::vector<Case> cases = {{"", 401, 0}, {"not an address", 401, 0}, {"ada@example.org", 200, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.email);
    // Clearing first makes the count below belong to this case alone, whatever the order of the
    // table.
    fake_->ClearRequests();
    std::vector<std::pair<std::string, std::string>> f = {{"appid", appid_}, {"signature", signature_}};
    // An empty address stands for a form with no email field at all.
    if (!c.email.empty()) f.push_back({"email", c.email});
    HttpAnswer a = Request("POST", "/api/users/password", f);
    EXPECT_EQ(a.status, c.status) << a.body;
    if (c.status == 401) {
      EXPECT_EQ(a.Json()["error"], "validation_error") << a.body;
    }
    // A refused address must stop in the program: a 401 goes with 0 forwarded requests, the valid
    // address with exactly 1.
    EXPECT_EQ(fake_->RequestsTo("POST", "users/password").size(), c.sent);
  }
  // The address is well formed, so the request gets past the local check and the remote's 422 must
  // come back as the program's own status. This is set after the loop, whose last case needs a 200
  // from the same route.
  fake_->Override("POST", "users/password", 422, R"({"error":"unknown","error_description":"no such user"})");
  EXPECT_EQ(Request("POST", "/api/users/password",
                    {{"appid", appid_}, {"signature", signature_}, {"email", "nobody@example.org"}})
                .status,
            422);

  // The links answer without a token and never carry a client secret.
  HttpAnswer urls = Request("GET", "/api/oauth2/urls");
  ASSERT_EQ(urls.status, 200);
  auto links = urls.Json()["urls"];
  for (const char* key : {"google", "outlook", "yahoo", "linkedin", "twitter"}) {
    // Testing contains first keeps the lookup from adding a null entry for a missing key.
    EXPECT_TRUE(links.contains(key) && links[key].is_string()) << key << urls.body;
  }
  // The search covers the whole body, so it also catches a secret in a link not named above.
  EXPECT_EQ(urls.body.find("client_secret"), std::string::npos);
}

}  // namespace
