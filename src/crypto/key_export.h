// Runs the key-export program (installed beside the binary) to read a key from the user's
// GnuPG keyring: no shell, an absolute path, the passphrase on standard input, and a private
// temporary file that is removed on every path.
#pragma once
#include <filesystem>
#include <string_view>
#include <string>
#include <vector>

#include "util/result.h"

namespace kez::crypto {

// "kez-keyexport" in the folder of the running binary.
std::filesystem::path DefaultKeyExportProgram();

// Removes the private folders (`kez-keyexport-*` in the system's temporary folder, owned by
// this user) that an export interrupted by a kill left behind, with the unlocked key in them; a
// folder whose export still runs (it holds the folder's lock) stays. Start-up calls it before
// any request runs; answers how many went.
size_t RemoveKeyExportLeftovers();
size_t RemoveKeyExportLeftovers(const std::filesystem::path& temp_dir);

// The key-export program at one path; a path that is not absolute is never run.
class KeyExportTool {
 public:
  explicit KeyExportTool(std::filesystem::path program = DefaultKeyExportProgram()) : program_(std::move(program)) {}
  const std::filesystem::path& Program() const { return program_; }

  // Runs the program with `args`, feeding `input` on its standard input; on success the
  // collected standard output and error, else an error whose text is that output.
  Result<std::string> ExecuteCommand(const std::vector<std::string>& args, const std::string& input = {}) const;
  Result<std::string> GetPublicKeyContent(const std::string& key_id) const;
  // A wrong passphrase gives "Invalid passphrase provided" and the rest of the program's line.
  Result<std::string> GetPrivateKeyContent(const std::string& key_id, const std::string& passphrase) const;

 private:
  Result<std::string> ExportInto(const std::string& prefix, std::vector<std::string> args, const std::string& input,
                                 bool secret) const;
  std::filesystem::path program_;
};

// The same with the default program.
Result<std::string> ExecuteCommand(const std::vector<std::string>& args, const std::string& input = {});
Result<std::string> GetPublicKeyContent(const std::string& key_id);
Result<std::string> GetPrivateKeyContent(const std::string& key_id, const std::string& passphrase);

}  // namespace kez::crypto
