// The signature attachment handlers ("Signature_attachmentsController"): the upload of a file
// for a mail signature, its download (under /api and at the address signature HTML loads it
// from) and its removal.
#pragma once
#include <filesystem>
#include <functional>

#include "util/result.h"

namespace kez::http {
class Router;
}

namespace kez::api {

// Uploads are kept in the folder that `signature_dir` names when a request comes.
Status BindSignatureAttachmentsRoutes(http::Router& router, std::function<std::filesystem::path()> signature_dir);

}  // namespace kez::api
