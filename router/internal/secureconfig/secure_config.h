// Encrypted files: "VEXACFGv1:", the sealed content in base64 on one line,
// and a newline. The key is derived from the seed next to the key reference
// (SeedPath) and the plain account token, so a file opens only on this device
// and under the account that wrote it.
//
// Reading is lenient: content without the prefix is plain text and is
// returned unchanged, so files written by other tools stay readable.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "router/internal/platform/result.h"

namespace vexa::router::secureconfig {

inline constexpr std::string_view kFilePrefix = "VEXACFGv1:";

// The seed file of encrypted files: ".local.key" in the key reference's folder.
std::string SeedPath(const std::string& key_ref);

platform::Result<std::string> Encrypt(std::string_view data, const std::string& key_ref, const std::string& token);
platform::Result<std::string> Decrypt(std::string_view data, const std::string& key_ref, const std::string& token);

// The file's content through Decrypt; a read error (a missing file included) as it is.
platform::Result<std::string> ReadFile(const std::string& path, const std::string& key_ref, const std::string& token);
// Encrypt, then an atomic replacement with mode 0644.
platform::Status WriteFile(const std::string& path, const std::string& key_ref, const std::string& token,
                           std::string_view data);

// Reading and writing piece by piece, for a kernel profile of tens of
// megabytes: what ReadFile and WriteFile do, holding a few pieces at a time
// instead of the content and its copies.

// Decrypt of content fed in pieces: `out` gets the plain content piece by
// piece. Sealed content is not authenticated until Finish succeeds, so a
// reader acts on nothing it was handed before then.
class Reader {
 public:
  using Out = std::function<void(std::string_view)>;
  Reader(std::string key_ref, std::string token, Out out);
  ~Reader();
  Reader(Reader&&) = delete;
  platform::Status Feed(std::string_view data);
  platform::Status Finish();

 private:
  enum class Form { kUndecided, kPlain, kSealed };
  platform::Status FeedSealed(std::string_view data);
  platform::Status Fail(platform::Error error);

  std::string key_ref_, token_;
  Out out_;
  Form form_ = Form::kUndecided;
  std::string lead_;       // what came before the form was known
  size_t matched_ = 0;     // bytes of the prefix seen
  std::string blanks_;     // white space that ends the content, unless more follows
  std::string bytes_, plain_;
  struct Sealed;
  std::unique_ptr<Sealed> sealed_;
  platform::Status failed_;
};

// ReadFile, piece by piece into `out` (see Reader).
platform::Status ReadFileTo(const std::string& path, const std::string& key_ref, const std::string& token,
                            const Reader::Out& out);

// WriteFile of content appended in pieces: sealed as it comes into a new file
// next to `path`, which Commit puts in place with mode 0644. Dropped without
// a Commit, nothing changes; the first failure is what Commit returns.
class FileWriter {
 public:
  FileWriter(const std::string& path, const std::string& key_ref, const std::string& token);
  ~FileWriter();
  FileWriter(FileWriter&&) = delete;
  void Append(std::string_view data);
  platform::Status Commit();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace vexa::router::secureconfig
