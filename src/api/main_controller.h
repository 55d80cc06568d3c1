// The web application's page at "/" ("MainController") and the address-book picture download
// ("AddressBookContactsController").
#pragma once
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "util/result.h"

namespace kez::http {
class Router;
}

namespace kez::api {

// What the page needs from the installation: the web application's settings file (with its
// placeholders) and the values that fill it and the page template.
struct IndexPageSettings {
  std::filesystem::path settings_file;
  // Placeholders whose values do not depend on the request, in the order they are replaced
  // (after the three that name the request's host).
  std::vector<std::pair<std::string, std::string>> placeholders;
  std::string version;
  std::string commit_id;  // empty: the version stands in
};

// The settings text with its placeholders filled for a page asked for at `host`, escaped as a
// query component, with an empty "scope" member given the full mail scope of Google sign-in.
std::string WebAppSettingsForPage(const std::string& settings_text, const std::string& host,
                                  const IndexPageSettings& page);

Status BindMainRoutes(http::Router& router, IndexPageSettings page);
Status BindAddressBookContactsRoutes(http::Router& router);

}  // namespace kez::api
