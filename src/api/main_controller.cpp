// The page at "/" (the web application's settings filled in for the host it was asked at) and
// the address-book picture download, which a logged-in browser session may fetch.
#include "api/main_controller.h"

#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "api/file_download.h"
#include "contacts/address_book.h"
#include "http/filters.h"
#include "http/request.h"
#include "http/routes.h"
#include "http/session.h"
#include "http/templates.h"
#include "net/http_client.h"
#include "util/log.h"
#include "util/sniff.h"
#include "util/text.h"

namespace kez::api {
namespace {

// The OAuth scope that grants IMAP and SMTP access to a Google mailbox.
constexpr const char* kGoogleMailScope = "https://mail.google.com/";

std::string ReadWhole(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return {};
  std::ostringstream out;
  out << in.rdbuf();
  return in.bad() ? std::string() : out.str();
}

void Get(const IndexPageSettings& page, http::Request& req, http::Response& resp) {
  const std::string host = req.Header("Host");
  const std::string settings = WebAppSettingsForPage(ReadWhole(page.settings_file), host, page);
  http::SetNoCacheHeaders(resp);
  auto html = http::RenderTemplate("index.tpl", {{"Website", "http://" + host},
                                                 {"Email", ""},
                                                 {"version", page.version},
                                                 {"EmberConf", settings},
                                                 {"CommitId", page.commit_id.empty() ? page.version : page.commit_id}});
  if (!html) {
    log::Error("[MainController.Get] page template:", html.error().message);
    return resp.Text(500, "Internal Server Error");
  }
  resp.SetHeader("Content-Type", "text/html; charset=utf-8");
  resp.status = 200;
  resp.body = std::move(*html);
  resp.done = true;
}

// A file name for the attachment header: the address with quotes, backslashes and control
// characters left out, so an address from an outside address book cannot end the header.
std::string AttachmentName(const std::string& address) {
  std::string out;
  for (unsigned char c : address) {
    if (c < 0x20 || c == 0x7F || c == '"' || c == '\\') continue;
    out += static_cast<char>(c);
  }
  return out;
}

void DisplayAvatar(http::Request& req, http::Response& resp) {
  // The logged-in browser: its session holds a login that has not expired.
  if (!SessionLoginUser(req)) return AnswerInvalidAccessToken(resp);
  int64_t id = 0;
  if (auto parsed = ParseInt64(req.Param("id"))) id = *parsed;
  auto entry = contacts::GetAddressBookContactById(id);
  if (!entry) {
    resp.status = 404;
    resp.body.clear();
    resp.done = true;
    return;
  }
  std::ifstream in(entry->Avatar, std::ios::binary);
  std::ostringstream data;
  if (in) data << in.rdbuf();
  if (entry->Avatar.empty() || !in || in.bad()) {
    const int err = entry->Avatar.empty() ? ENOENT : errno;
    nlohmann::ordered_json body{{"Op", "open"}, {"Path", entry->Avatar}, {"Err", err}};
    return resp.Json(404, body.dump());
  }
  std::string bytes = data.str();
  const std::string type = SniffContentType(bytes);
  log::Info("http type", type);
  resp.SetHeader("Content-Type", type);
  resp.SetHeader("Content-Description", "File Transfer");
  resp.SetHeader("Content-Disposition", "attachment; filename=\"" + AttachmentName(entry->PrimaryEmail) + ".jpg\"");
  resp.SetHeader("Expires", "0");
  resp.SetHeader("Cache-Control", "must-revalidate");
  resp.SetHeader("Pragma", "public");
  resp.status = 200;
  resp.body = std::move(bytes);
  resp.done = true;
}

}  // namespace

std::string WebAppSettingsForPage(const std::string& settings_text, const std::string& host,
                                  const IndexPageSettings& page) {
  std::string text = settings_text;
  const std::string address = "http://" + host;
  text = ReplaceAll(text, "{{api_endpoint}}", address);
  text = ReplaceAll(text, "oauth_callback_url", address);
  text = ReplaceAll(text, "{{api_endpoint_host}}", host);
  for (const auto& [placeholder, value] : page.placeholders) text = ReplaceAll(text, placeholder, value);
  std::string escaped = net::QueryEscape(text);
  return ReplaceAll(escaped, "%22scope%22%3A%22%22",
                    "%22scope%22%3A%22" + net::QueryEscape(kGoogleMailScope) + "%22");
}

Status BindMainRoutes(http::Router& router, IndexPageSettings page) {
  return router.Bind("MainController", "get:Get",
                     [page = std::move(page)](http::Request& req, http::Response& resp) { Get(page, req, resp); });
}

Status BindAddressBookContactsRoutes(http::Router& router) {
  return router.Bind("AddressBookContactsController", "get:DisplayAvatar", DisplayAvatar);
}

}  // namespace kez::api
