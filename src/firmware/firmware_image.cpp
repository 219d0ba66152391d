#include "src/firmware/firmware_image.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <memory>

#include "src/local/os_error.h"
#include "src/ssh/remote_command.h"
#include "src/text/shell_quote.h"
#include "src/text/text_words.h"
#include "src/local/unique_fd.h"

namespace vexa::desktop::firmware {
namespace {

std::string hex(const unsigned char* bytes, unsigned size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < size; ++i) {
    out += kDigits[bytes[i] >> 4];
    out += kDigits[bytes[i] & 0xf];
  }
  return out;
}

bool is_sha256_hex(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

}  // namespace

Result<ImageDigest> local_image_digest(const std::filesystem::path& path) {
  auto failed = [&](const std::string& reason) { return fail("image_read_failed: " + path.string() + ": " + reason); };
  // Opened without waiting: a FIFO planted in the image's place must not block.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd.valid()) return failed(os_error_text(errno));
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return failed(os_error_text(errno));
  if (!S_ISREG(info.st_mode)) return failed("not a regular file");

  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return failed("sha256 unavailable");
  ImageDigest digest;
  std::array<char, 64 * 1024> buffer;
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return failed(os_error_text(errno));
    if (n == 0) break;
    if (EVP_DigestUpdate(ctx.get(), buffer.data(), static_cast<std::size_t>(n)) != 1) return failed("sha256 failed");
    digest.size += static_cast<std::uint64_t>(n);
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned md_size = 0;
  if (EVP_DigestFinal_ex(ctx.get(), md, &md_size) != 1) return failed("sha256 failed");
  digest.sha256 = hex(md, md_size);
  return digest;
}

std::optional<ImageDigest> parse_router_digest(std::string_view output) {
  auto lines = split_lines(output);
  if (lines.size() != 2) return std::nullopt;
  auto size = parse_u64_decimal(lines[0]);
  std::string_view sha = first_word(lines[1]);
  if (!size || !is_sha256_hex(sha)) return std::nullopt;
  return ImageDigest{*size, std::string(sha)};
}

Result<std::optional<ImageDigest>> router_image_digest(const SshSession& session, const std::string& remote_path) {
  const std::string path = shell_escape_single(remote_path);
  // Only a regular file is read: a FIFO would hang sha256sum, and what stat
  // reports for anything else is not the bytes a flash would write. The digest
  // is read from standard input, so that no file name comes back in the output.
  auto output = run_command_impl(session, "test -f " + path + " && stat -L -c %s " + path + " && sha256sum < " + path, true);
  if (!output) return fail(output.error());
  if (output->status != 0) return std::optional<ImageDigest>();
  return parse_router_digest(output->stdout_text);
}

std::optional<std::string> image_mismatch(const ImageDigest& local, const std::optional<ImageDigest>& router) {
  if (router && *router == local) return std::nullopt;
  return "image_mismatch: size=" + (router ? std::to_string(router->size) : std::string("-")) +
         " expected=" + std::to_string(local.size) + " sha256=" + (router ? router->sha256 : std::string("-")) +
         " expected=" + local.sha256;
}

}  // namespace vexa::desktop::firmware
