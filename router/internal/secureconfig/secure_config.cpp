/*
 * Stores content as prefixed, base64-coded encrypted text and reads it back, passing unprefixed
 * content through. Writing runs each piece through the cipher, then the base64 encoder, then a
 * callback that appends to a string or an atomic file. Reading first decides between plain and
 * sealed form, then runs sealed text through the base64 decoder and the opener to its own
 * callback. Both directions derive the key from the same seed and token, and both need their
 * closing call: it writes or checks the tag. The first error is kept and returned by later calls.
 */
#include "router/internal/secureconfig/secure_config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "router/internal/platform/errno_text.h"
#include "router/internal/platform/files.h"
#include "router/internal/platform/text.h"
#include "router/internal/secureconfig/base64.h"
#include "router/internal/secureconfig/sealing.h"
#include "router/internal/secureconfig/seed.h"

namespace vexa::router::secureconfig {

namespace {

constexpr const char* kBadKey = "secure_config_bad_key";

platform::Result<Key> FileKey(const std::string& key_ref, const std::string& token) {
  auto seed = EnsureSeed(SeedPath(key_ref), kBadKey);
  if (!seed) return seed.err();
  return DeriveKey(*seed, "config", token);
}

}  // namespace

// Sealed form piece by piece: the prefix, the base64 of the sealed blob, a
// newline. `emit` gets the text in pieces of a few tens of kilobytes. (Not in
// the file's unnamed namespace: FileWriter's state holds one.)
class Sealing {
 public:
  using Emit = std::function<void(std::string_view)>;

  // Gets key and nonce, the steps that can fail, before the object exists. The callback already
  // runs during construction, with the prefix and the encoded nonce, so what it uses must be ready
  // by then.
  static platform::Result<std::unique_ptr<Sealing>> Start(const std::string& key_ref, const std::string& token,
                                                          Emit emit) {
    auto key = FileKey(key_ref, token);
    if (!key) return key.err();
    auto nonce = RandomBytes(kNonceSize);
    if (!nonce) return nonce.err();
    return std::unique_ptr<Sealing>(new Sealing(*key, *nonce, std::move(emit)));
  }

  void Append(std::string_view data) {
    // 48 KiB is a multiple of three, as is the 12-byte nonce, so a full piece at the start becomes
    // exactly 64 KiB of base64 with nothing carried over.
    constexpr size_t kPiece = 48 << 10;
    for (size_t at = 0; at < data.size(); at += kPiece) {
      sealer_.Append(data.substr(at, kPiece), blob_);
      Flush();
    }
  }

  // The tag goes through the encoder before the encoder is finished; the other way round, padding
  // would land in the middle of the text.
  void Finish() {
    sealer_.Finish(blob_);
    Flush();
    encoder_.Finish(text_);
    text_.push_back('\n');
    emit_(text_);
    text_.clear();
  }

 private:
  Sealing(const Key& key, std::string_view nonce, Emit emit)
      : emit_(std::move(emit)), text_(kFilePrefix), sealer_(key, nonce, blob_) {
    Flush();
  }
  void Flush() {
    encoder_.Append(blob_, text_);
    blob_.clear();
    emit_(text_);
    text_.clear();
  }

  Emit emit_;
  // Must stay declared before sealer_, whose constructor appends the nonce to blob_.
  std::string blob_, text_;
  Sealer sealer_;
  Base64Encoder encoder_;
};

// The opener stays empty until the first decoded bytes arrive, because only then is the key
// fetched.
struct Reader::Sealed {
  Base64Decoder decoder;
  std::optional<Opener> opener;
};

Reader::Reader(std::string key_ref, std::string token, Out out)
    : key_ref_(std::move(key_ref)), token_(std::move(token)), out_(std::move(out)) {}

Reader::~Reader() = default;

platform::Status Reader::Fail(platform::Error error) {
  failed_ = std::move(error);
  return failed_;
}

platform::Status Reader::Feed(std::string_view data) {
  // A Status tests true while all is well, so !failed_ means that an earlier call failed.
  if (!failed_) return failed_;
  if (form_ == Form::kPlain) {
    out_(data);
    return {};
  }
  if (form_ == Form::kSealed) return FeedSealed(data);
  // The form shows after the white space in front: the prefix, or anything else.
  for (size_t at = 0; at < data.size(); ++at) {
    // White space is skipped only before the first prefix character; inside the prefix it makes
    // the content plain.
    if (matched_ == 0 && platform::IsSpace(data[at])) continue;
    if (data[at] == kFilePrefix[matched_]) {
      if (++matched_ < kFilePrefix.size()) continue;
      form_ = Form::kSealed;
      lead_.clear();
      sealed_ = std::make_unique<Sealed>();
      return FeedSealed(data.substr(at + 1));
    }
    // Earlier pieces are in lead_, the current one is not, so both are handed on in order. "VEXA"
    // followed by "x=1" comes out unchanged as plain text.
    form_ = Form::kPlain;
    out_(lead_);
    lead_.clear();
    out_(data);
    return {};
  }
  lead_.append(data);
  return {};
}

// The sealed text: white space may end it (the content is trimmed), line
// ends may stand anywhere in it (the decoder skips them); other white space
// inside it is the decoder's error, at its place.
platform::Status Reader::FeedSealed(std::string_view data) {
  bytes_.clear();
  plain_.clear();
  size_t end = data.size();
  while (end > 0 && platform::IsSpace(data[end - 1])) --end;
  // Held-back blanks go to the decoder ahead of the new text, which keeps its byte positions right
  // and lets it reject a space or tab there.
  if (end > 0) {
    // The white space held back was inside the text after all.
    if (auto fed = sealed_->decoder.Feed(blanks_, bytes_); !fed) return Fail(fed.err());
    blanks_.clear();
    if (auto fed = sealed_->decoder.Feed(data.substr(0, end), bytes_); !fed) return Fail(fed.err());
  }
  blanks_.append(data.substr(end));
  // A piece may complete no bytes, for example when it is only white space or ends inside a group
  // of four symbols.
  if (bytes_.empty()) return {};
  if (!sealed_->opener) {
    auto key = FileKey(key_ref_, token_);
    if (!key) return Fail(key.err());
    sealed_->opener.emplace(*key);
  }
  sealed_->opener->Feed(bytes_, plain_);
  if (!plain_.empty()) out_(plain_);
  return {};
}

platform::Status Reader::Finish() {
  if (!failed_) return failed_;
  // The input ended before the form was settled: it was empty, blank, or a partial prefix such as
  // "VEXA". It counts as plain.
  if (form_ == Form::kUndecided) {
    form_ = Form::kPlain;
    out_(lead_);
    lead_.clear();
    return {};
  }
  if (form_ == Form::kPlain) return {};
  if (auto done = sealed_->decoder.Finish(); !done) return Fail(done.err());
  // The prefix was there but no bytes followed. A key error is reported ahead of the decryption
  // failure.
  if (!sealed_->opener) {
    auto key = FileKey(key_ref_, token_);
    if (!key) return Fail(key.err());
    return Fail(platform::Fail("secure_config_decrypt_failed"));
  }
  if (!sealed_->opener->Finish()) return Fail(platform::Fail("secure_config_decrypt_failed"));
  return {};
}

// "/a/b/key" gives "/a/b/.local.key"; a reference without a slash gives a path relative to the
// working directory.
std::string SeedPath(const std::string& key_ref) {
  auto slash = key_ref.find_last_of('/');
  if (slash == std::string::npos) return ".local.key";
  return key_ref.substr(0, slash + 1) + ".local.key";
}

platform::Result<std::string> Encrypt(std::string_view data, const std::string& key_ref, const std::string& token) {
  std::string out;
  // For 100 bytes of data the blob is 128 bytes, its base64 172 characters, and the whole text
  // with prefix and newline 183.
  platform::ReserveLarge(out, kFilePrefix.size() + 4 * ((kNonceSize + data.size() + kTagSize + 2) / 3) + 2);
  auto sealing = Sealing::Start(key_ref, token, [&](std::string_view text) { out.append(text); });
  if (!sealing) return sealing.err();
  (*sealing)->Append(data);
  (*sealing)->Finish();
  return out;
}

platform::Result<std::string> Decrypt(std::string_view data, const std::string& key_ref, const std::string& token) {
  std::string out;
  platform::ReserveLarge(out, data.size());
  Reader reader(key_ref, token, [&](std::string_view piece) { out.append(piece); });
  if (auto fed = reader.Feed(data); !fed) return fed.err();
  // Text gathered so far is dropped on failure, so the caller never receives content whose tag did
  // not match.
  if (auto done = reader.Finish(); !done) return done.err();
  return out;
}

platform::Status ReadFileTo(const std::string& path, const std::string& key_ref, const std::string& token,
                            const Reader::Out& out) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return platform::PathError("open", path, errno);
  Reader reader(key_ref, token, out);
  std::string buf(64 << 10, '\0');
  platform::Status status;
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      status = platform::PathError("read", path, errno);
      break;
    }
    if (n == 0) {
      status = reader.Finish();
      break;
    }
    // Errors leave by break, not return, so the descriptor is closed below.
    if (status = reader.Feed(std::string_view(buf.data(), static_cast<size_t>(n))); !status) break;
  }
  ::close(fd);
  return status;
}

platform::Result<std::string> ReadFile(const std::string& path, const std::string& key_ref, const std::string& token) {
  // A file's size tells how much room its content needs: at most as much.
  std::string out;
  // The size is only a hint: if stat fails, or the file is not regular or is over 256 MiB, the
  // string simply grows, and a missing file is reported by the open that follows.
  struct stat st;
  constexpr off_t kLargestHint = off_t{256} << 20;
  if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0 && st.st_size <= kLargestHint)
    platform::ReserveLarge(out, static_cast<size_t>(st.st_size));
  auto read = ReadFileTo(path, key_ref, token, [&](std::string_view piece) { out.append(piece); });
  if (!read) return read.err();
  return out;
}

// The sealing callback points into this struct. Members are destroyed in reverse order, so the
// sealing goes before the file it writes to.
struct FileWriter::State {
  explicit State(const std::string& path) : file(path) {}
  platform::AtomicFile file;
  std::unique_ptr<Sealing> sealing;
  platform::Status failed;
};

FileWriter::FileWriter(const std::string& path, const std::string& key_ref, const std::string& token)
    : state_(std::make_unique<State>(path)) {
  // Runs while Start is still working, when state->sealing is not yet set, so it touches only file
  // and failed. After a failed write, later text is discarded.
  auto sealing = Sealing::Start(key_ref, token, [state = state_.get()](std::string_view text) {
    if (state->failed) state->failed = state->file.Write(text);
  });
  if (!sealing) state_->failed = sealing.err();
  else state_->sealing = std::move(*sealing);
}

FileWriter::~FileWriter() = default;

void FileWriter::Append(std::string_view data) {
  // When Start failed, sealing is null; this test keeps it from being used.
  if (state_->failed) state_->sealing->Append(data);
}

platform::Status FileWriter::Commit() {
  if (!state_->failed) return state_->failed;
  state_->sealing->Finish();
  // Finish writes the tag, padding and newline, which can fail too. The second check keeps an
  // incomplete file from replacing the old one.
  if (!state_->failed) return state_->failed;
  return state_->file.Commit(0644);
}

platform::Status WriteFile(const std::string& path, const std::string& key_ref, const std::string& token,
                           std::string_view data) {
  FileWriter writer(path, key_ref, token);
  writer.Append(data);
  return writer.Commit();
}

}  // namespace vexa::router::secureconfig
