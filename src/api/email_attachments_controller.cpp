// Compose attachment handlers: each reads the request, finds the row only among the current
// user's, calls the upload store and writes the answer.
#include "api/email_attachments_controller.h"

#include "api/file_download.h"
#include "api/handler_support.h"
#include "http/routes.h"
#include "outgoing/compose_upload.h"
#include "outgoing/sync_send.h"
#include "store/email_attachment.h"
#include "store/oauth_access_token.h"

namespace kez::api {
namespace {

// Serves compose attachments through three handlers that keep nothing between requests. Post
// passes the uploaded part to the upload store and answers with the row it gets back; GetOne and
// Delete start from the row id in the path. The binding at the end hands all three to the shared
// stored-file routes.
const char* const kController = "Email_attachmentsController";

void Post(const std::filesystem::path& dir, http::Request& req, http::Response& resp) {
  const auto form = ReadUploadOrRefuse(req, resp);
  if (!form) return;
  const http::MultipartPart& file = *form->File();
  // Tells the two kinds of failure apart below: with the flag set the client gets the general
  // upload failure, otherwise the store's own message.
  bool created = false;
  auto row = outgoing::StoreComposeUpload(dir, store::GetCurrentKezUserId(), file.filename, file.data,
                                          InlineValue(form->Value(req, "inline")), outgoing::MaxAttachmentMib(), &created);
  if (!row) {
    // Any Invalid error is answered as the size refusal, so this test has to come before the
    // choice by `created`.
    if (row.error().kind == ErrorKind::Invalid) return AnswerUploadError(resp, kFileTooLarge);
    return AnswerUploadError(resp, created ? kUploadFailed : row.error().message);
  }
  AnswerUploaded(resp, row->Id, row->FileName, row->XAttachmentId, row->Inline, row->AttachmentPath);
}

void GetOne(http::Request& req, http::Response& resp) {
  auto user = RequestUser(req);
  if (!user) return AnswerInvalidAccessToken(resp);
  auto row = store::GetEmailAttachmentById(WholeNumber(req.Param("id")));
  // Another user's row gets the same 404 as a missing one, so the answer does not reveal that the
  // id exists.
  if (!row || row->KezUserId != *user) return AnswerStatus(resp, 404);
  AnswerFileDownload(resp, row->AttachmentPath, row->FileName);
}

// Only the user's own uploads that no stored message uses go; a message's attachment is refused.
void Delete(http::Request& req, http::Response& resp) {
  switch (outgoing::RemoveComposeUpload(WholeNumber(req.Param("id")), store::GetCurrentKezUserId())) {
    case outgoing::UploadRemoval::Removed: return AnswerStatus(resp, 204);
    case outgoing::UploadRemoval::Linked: return AnswerStatus(resp, 403);
    case outgoing::UploadRemoval::NotFound: return AnswerStatus(resp, 404);
    case outgoing::UploadRemoval::Failed: return AnswerStatus(resp, 500);
  }
}

}  // namespace

Status BindEmailAttachmentsRoutes(http::Router& router, std::function<std::filesystem::path()> upload_dir) {
  // The lambda owns the folder function and gives Post the two-argument handler shape. GetOne and
  // Delete fit as they are, since they need no folder.
  return BindStoredFileRoutes(
      router, kController,
      [upload_dir = std::move(upload_dir)](http::Request& req, http::Response& resp) { Post(upload_dir(), req, resp); },
      GetOne, Delete);
}

}  // namespace kez::api
