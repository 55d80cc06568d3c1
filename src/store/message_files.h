// Where the files of one stored message live below the mail root: every writer (download,
// service-held import, outbox, decryption) and the removal of the last copy ask here, so the
// folder a message is written to is the folder that goes with it.
#pragma once
#include <filesystem>
#include <string>

#include "util/result.h"

namespace kez::store {

// The mail root (run-time key "kez_mail_dir", read at every call). Fails when it is not set or
// not absolute: a relative root would name a folder of whatever the working directory is.
Result<std::filesystem::path> MailRoot();

// The account's folder below the mail root (run-time key "kez_mail_dir", read at every call):
// `account_dir` is the account's GetEmailDir. Fails when the root is not set or not absolute, or
// the name is not one plain path element.
Result<std::filesystem::path> AccountMailFolder(const std::string& account_dir);

// The body files of a message: <account folder>/<content Identifier> with these endings.
inline constexpr const char* kTextBodySuffix = ".text.txt";
inline constexpr const char* kHtmlBodySuffix = ".html.txt";

// The part files of a message: <account folder>/attachment/<content Identifier>, where the
// content Identifier is that of the message's KezEmailData row, shared by all its copies.
Result<std::filesystem::path> MessageAttachmentDir(const std::string& account_dir,
                                                   const std::string& content_identifier);

// The parts of a protected message as its last opening decrypted them:
// <account folder>/decrypted/<content Identifier>. Kept apart from the part files, so that no
// name a sender gives a part can collide with it.
Result<std::filesystem::path> DecryptedPartsDir(const std::string& account_dir,
                                                const std::string& content_identifier);

// Where an opening writes the new set of decrypted parts before it takes the place of the kept
// one: beside DecryptedPartsDir, its name with kOpeningSuffix added. One that an interrupted
// opening left holds plaintext that no row names.
inline constexpr const char* kOpeningSuffix = ".opening";
Result<std::filesystem::path> DecryptionStagingDir(const std::string& account_dir,
                                                   const std::string& content_identifier);

}  // namespace kez::store
