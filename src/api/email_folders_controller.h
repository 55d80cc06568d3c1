// The folder handlers ("Email_foldersController"): conversation and message pages of a folder
// and of the virtual Encrypted folder with their background fetches, and the folder tree's
// management (list, create, rename, delete, empty trash, order, roles, expand, sync).
#pragma once
#include <functional>
#include <memory>
#include <string>

#include "jobs/channels.h"
#include "mailbox/folder_pages.h"
#include "util/result.h"

namespace kez::http {
class Router;
}
namespace kez::mailbox {
struct Context;
}

namespace kez::api {

struct EmailFoldersDeps {
  // Queues the check-mail job of one folder unless the same one is waiting or running.
  std::function<Status(int64_t user_id, int64_t account_id, const std::string& folder_identifier)> schedule_check;
  // Put a request on its channel (waiting while the channel is full).
  std::function<void(jobs::EncryptedEmailRequestEvent)> request_encrypted_mail;
  std::function<void(jobs::EmailRequestEvent)> request_mail;
  // Runs a background fetch on a thread of the program's background work.
  std::function<void(std::function<void()>)> run_in_background;
  mailbox::FetchMoreServices fetch;
  // What the folder changes on the server run with; empty once the mailbox operations stopped.
  std::function<std::shared_ptr<mailbox::Context>()> mailbox;
};

Status BindEmailFoldersRoutes(http::Router& router, const EmailFoldersDeps& deps);

// The two halves of the controller, bound by BindEmailFoldersRoutes.
Status BindFolderPageRoutes(http::Router& router, const std::shared_ptr<const EmailFoldersDeps>& deps);
Status BindFolderManagementRoutes(http::Router& router, const std::shared_ptr<const EmailFoldersDeps>& deps);

}  // namespace kez::api
