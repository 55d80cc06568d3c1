// The compose attachment handlers ("Email_attachmentsController"): the upload of a file for a
// message being written, its download (under /api and at the browser's download address) and
// the removal of an upload.
#pragma once
#include <filesystem>
#include <functional>

#include "util/result.h"

namespace kez::http {
class Router;
}

namespace kez::api {

// Uploads become files in the folder that `upload_dir` names when a request comes.
Status BindEmailAttachmentsRoutes(http::Router& router, std::function<std::filesystem::path()> upload_dir);

}  // namespace kez::api
