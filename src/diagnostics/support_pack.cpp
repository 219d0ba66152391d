#include "src/diagnostics/support_pack.h"

#include <archive.h>
#include <archive_entry.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <vector>

#include "src/build_settings.h"
#include "src/ssh/command_trace.h"
#include "src/diagnostics/deploy_log.h"
#include "src/text/utf8.h"

namespace vexa::deploy {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;

struct ZipEntry {
  const char* name;
  std::string data;
};

la_ssize_t append_archive(archive*, void* out, const void* data, std::size_t size) {
  static_cast<std::string*>(out)->append(static_cast<const char*>(data), size);
  return static_cast<la_ssize_t>(size);
}

std::string archive_error(archive* a) {
  const char* text = archive_error_string(a);
  return text ? text : "unknown archive error";
}

// An in-memory zip whose entries are stored without compression.
Result<std::string> build_zip(const std::vector<ZipEntry>& entries, std::int64_t mtime) {
  std::unique_ptr<archive, decltype(&archive_write_free)> a(archive_write_new(), &archive_write_free);
  std::string zip;
  if (!a || archive_write_set_format_zip(a.get()) != ARCHIVE_OK ||
      archive_write_zip_set_compression_store(a.get()) != ARCHIVE_OK ||
      archive_write_open2(a.get(), &zip, nullptr, &append_archive, nullptr, nullptr) != ARCHIVE_OK)
    return fail("zip_start_failed: " + archive_error(a.get()));
  for (const ZipEntry& e : entries) {
    std::unique_ptr<archive_entry, decltype(&archive_entry_free)> entry(archive_entry_new(),
                                                                        &archive_entry_free);
    archive_entry_set_pathname(entry.get(), e.name);
    archive_entry_set_filetype(entry.get(), AE_IFREG);
    archive_entry_set_perm(entry.get(), 0644);
    archive_entry_set_size(entry.get(), static_cast<la_int64_t>(e.data.size()));
    archive_entry_set_mtime(entry.get(), mtime, 0);
    if (archive_write_header(a.get(), entry.get()) != ARCHIVE_OK)
      return fail("zip_start_failed: " + archive_error(a.get()));
    if (!e.data.empty() &&
        archive_write_data(a.get(), e.data.data(), e.data.size()) != static_cast<la_ssize_t>(e.data.size()))
      return fail("zip_write_failed: " + archive_error(a.get()));
  }
  if (archive_write_close(a.get()) != ARCHIVE_OK)
    return fail("zip_finish_failed: " + archive_error(a.get()));
  return zip;
}

std::string openssl_error() {
  unsigned long code = ERR_get_error();
  if (code == 0) return "cipher failure";
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

// nonce || AES-256-GCM(key = SHA-256(passphrase), no associated data) || tag.
Result<std::string> seal(const std::string& plain, std::string_view passphrase) {
  unsigned char key[32];
  unsigned int key_size = 0;
  if (!EVP_Digest(passphrase.data(), passphrase.size(), key, &key_size, EVP_sha256(), nullptr))
    return fail("aes_init_failed: " + openssl_error());
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                     &EVP_CIPHER_CTX_free);
  if (!ctx || !EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) ||
      !EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr))
    return fail("aes_init_failed: " + openssl_error());

  std::string out(kNonceSize + plain.size() + kTagSize, '\0');
  auto* bytes = reinterpret_cast<unsigned char*>(out.data());
  int written = 0, final_written = 0;
  if (RAND_bytes(bytes, kNonceSize) != 1 ||
      !EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key, bytes) ||
      !EVP_EncryptUpdate(ctx.get(), bytes + kNonceSize, &written,
                         reinterpret_cast<const unsigned char*>(plain.data()),
                         static_cast<int>(plain.size())) ||
      !EVP_EncryptFinal_ex(ctx.get(), bytes + kNonceSize + written, &final_written) ||
      !EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize,
                           bytes + kNonceSize + written + final_written))
    return fail("aes_encrypt_failed: " + openssl_error());
  return out;
}

// The session id names a log in the folder: a plain file name only.
Result<fs::path> chosen_log(const fs::path& folder, const std::string& session_id) {
  std::string name(trim(session_id));
  if (name.empty()) return latest_log_file(folder);
  if (name == "." || name == ".." || name.find('/') != std::string::npos ||
      name.find('\0') != std::string::npos)
    return fail("log_not_found");
  fs::path file = folder / name;
  if (!fs::path(name).has_extension()) file += ".log";
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(file, ec))) return fail("log_not_found");
  return file;
}

}  // namespace

std::string_view support_pack_passphrase() { return build_settings::kSupportPackPassphrase; }

Result<PackLogsResponse> pack_logs(ApplicationHandle& app, const std::string& session_id, Env& env,
                                   std::string_view passphrase) {
  auto folder = log_dir(app);
  if (!folder) return fail(folder.error());
  auto log = chosen_log(*folder, session_id);
  if (!log) return fail(log.error());
  std::ifstream in(*log, std::ios::binary);
  if (!in) return fail("log_read_failed: " + std::string(std::strerror(errno)));
  std::string log_bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return fail("log_read_failed: " + std::string(std::strerror(errno)));

  std::vector<ZipEntry> entries = {{"deploy.log", std::move(log_bytes)}};
  std::vector<std::string> diagnostics = copy_sensitive_diagnostics();
  if (!diagnostics.empty()) {
    std::string joined;
    for (std::size_t i = 0; i < diagnostics.size(); ++i) {
      if (i) joined += "\n\n";
      joined += diagnostics[i];
    }
    entries.push_back({"sensitive-diagnostics.log", std::move(joined)});
  }

  auto now = env.unix_seconds();
  auto zip = build_zip(entries, now ? *now : 0);
  if (!zip) return fail(zip.error());
  auto sealed = seal(*zip, passphrase);
  if (!sealed) return fail(sealed.error());

  auto target = app.download_dir();
  if (!target) {
    target = app.app_data_dir();
    if (!target) return fail("download_dir_failed: " + target.error());
  }
  std::error_code ec;
  fs::create_directories(*target, ec);
  if (ec) return fail("download_dir_failed: " + ec.message());
  if (!now) return fail("time_failed: " + now.error());
  fs::path pack = *target / ("deployer-" + std::to_string(*now) + ".logpack");
  std::ofstream out(pack, std::ios::binary | std::ios::trunc);
  out.write(sealed->data(), static_cast<std::streamsize>(sealed->size()));
  out.close();
  if (!out) return fail("log_pack_failed: " + std::string(std::strerror(errno)));

  clear_sensitive_diagnostics();
  return PackLogsResponse{true, "log_packed", utf8_lossy(pack.string())};
}

}  // namespace vexa::deploy
