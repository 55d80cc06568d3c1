// Signature attachment handlers: each reads the request, finds the record only among the
// current user's, calls the signature store and writes the answer.
#include "api/signature_attachments_controller.h"

#include "api/file_download.h"
#include "api/handler_support.h"
#include "http/routes.h"
#include "outgoing/signature_attachment.h"
#include "outgoing/sync_send.h"
#include "store/email_account.h"
#include "store/oauth_access_token.h"

namespace kez::api {
namespace {

// The upload, download and removal handlers keep no state of their own and are handed to
// BindStoredFileRoutes as one set. The upload and the removal act for the stored current login,
// while the download asks RequestUser who is calling and can refuse with an invalid-token answer.
// The upload folder is asked for on each request, so a folder that changes after binding is
// followed.
const char* const kController = "Signature_attachmentsController";

void Post(const std::filesystem::path& dir, http::Request& req, http::Response& resp) {
  const auto form = ReadUploadOrRefuse(req, resp);
  if (!form) return;
  const int64_t user = store::GetCurrentKezUserId();
  // 0 is the global signature; any other account must be one of the user's.
  const int64_t account_id = WholeNumber(form->Value(req, "email_account_id"));
  // Settled before the store call, so an unknown account or one of another user ends in 404
  // without a file being kept.
  if (account_id != 0) {
    auto account = store::GetEmailAccountById(account_id);
    if (!account || account->EmailAccountKezUserId != user) return AnswerStatus(resp, 404);
  }
  const http::MultipartPart& file = *form->File();
  auto row = outgoing::StoreSignatureAttachment(dir, account_id, user, file.filename, file.data,
                                                InlineValue(form->Value(req, "inline")), outgoing::MaxAttachmentMib());
  // Only an Invalid error is told to the form as a file that is too large; every other kind
  // becomes the general upload failure.
  if (!row) return AnswerUploadError(resp, row.error().kind == ErrorKind::Invalid ? kFileTooLarge : kUploadFailed);
  AnswerUploaded(resp, row->Id, row->FileName, row->XAttachmentId, row->Inline, row->AttachmentPath);
}

void GetOne(http::Request& req, http::Response& resp) {
  auto user = RequestUser(req);
  if (!user) return AnswerInvalidAccessToken(resp);
  auto row = outgoing::GetSignatureAttachmentById(WholeNumber(req.Param("id")));
  // A record of another user gets the same 404 as a missing one, so the answer does not tell which
  // ids exist.
  if (!row || row->KezUserId != *user) return AnswerStatus(resp, 404);
  AnswerFileDownload(resp, row->AttachmentPath, row->FileName);
}

void Delete(http::Request& req, http::Response& resp) {
  // The current user goes along with the id, so the ownership check is left to the store; false
  // becomes 404.
  if (!outgoing::RemoveSignatureAttachment(WholeNumber(req.Param("id")), store::GetCurrentKezUserId())) {
    return AnswerStatus(resp, 404);
  }
  AnswerStatus(resp, 204);
}

}  // namespace

Status BindSignatureAttachmentsRoutes(http::Router& router, std::function<std::filesystem::path()> signature_dir) {
  return BindStoredFileRoutes(
      router, kController,
      [signature_dir = std::move(signature_dir)](http::Request& req, http::Response& resp) {
        Post(signature_dir(), req, resp);
      },
      GetOne, Delete);
}

}  // namespace kez::api
