/*
 * Checks how configuration files and single settings values are sealed, opened and stored, with
 * real files in temporary folders. Under everything lies the seed file: it is created on first
 * use, and together with a token it yields the key that seals a text, which is then stored as a
 * prefix plus Base64. The tests climb from the decoder and the seed to whole files and single
 * values, then to removing files with rollback. The last one forks processes that race to create
 * the same seed, so it also covers the atomic writes beneath the rest.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "router/internal/platform/files.h"
#include "router/internal/secureconfig/base64.h"
#include "router/internal/secureconfig/file_removal.h"
#include "router/internal/secureconfig/secure_config.h"
#include "router/internal/secureconfig/seed.h"
#include "router/internal/secureuci/secure_uci.h"
#include "tests/router/crypto_vectors_check.h"
#include "tests/router/test_dir.h"

namespace vexa::router {
namespace {

using testing::ScopedEnv;
using testing::TestDir;

// The mask drops the file type along with the setuid, setgid and sticky bits, so the result
// compares directly with a value such as 0600.
mode_t ModeOf(const std::string& path) {
  struct stat st;
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

// A failed read comes back as its error text in angle brackets, so a comparison in a test fails
// with the reason in its output instead of dereferencing a missing result.
std::string Slurp(const std::string& path) {
  auto r = platform::ReadFile(path);
  return r ? *r : "<" + r.error() + ">";
}

TEST(CryptoVectors, MatchTheKnownAnswers) {
  TestDir dir;
  // Without this setting the seed path falls back to /etc/mihomo/.local.key, outside the test's
  // folder.
  ScopedEnv env("VEXA_UCI_SEED_PATH", dir / ".local.key");
  for (const auto& mismatch : testing::CheckCryptoVectors(dir.path())) ADD_FAILURE() << mismatch;
}

// Line breaks are skipped, and an error names an offset in the input. "Y===" fails at 1 because
// padding may stand only in the last two places of a group of four; "YWI=YWJj" fails at 4 because
// nothing may follow the padding. "YWJ" is an incomplete group and reports its start, 0, while
// "YQ=" lacks its second "=" and reports the end, 3.
TEST(Base64, DecodesWithTheStoredFormatsRules) {
  struct Case {
    const char* in;
    const char* want;  // decoded bytes, or the error text
    bool ok;
  } cases[] = {
      {"", "", true},
      {"YWJj", "abc", true},
      {"YWI=", "ab", true},
      {"YQ==", "a", true},
      {"YW\r\nJj\n", "abc", true},
      {"YWJ", "illegal base64 data at input byte 0", false},
      {"YQ=", "illegal base64 data at input byte 3", false},
      {"Y===", "illegal base64 data at input byte 1", false},
      {"YWI=YWJj", "illegal base64 data at input byte 4", false},
      {"YW*j", "illegal base64 data at input byte 2", false},
      {"not base64!", "illegal base64 data at input byte 3", false},
  };
  for (const auto& c : cases) {
    auto r = secureconfig::Base64Decode(c.in);
    EXPECT_EQ(r.ok(), c.ok) << c.in;
    // One comparison serves both outcomes, since want holds the decoded bytes or the error text
    // depending on ok.
    EXPECT_EQ(r ? *r : r.error(), c.want) << c.in;
  }
  EXPECT_EQ(secureconfig::Base64Encode("ab"), "YWI=");
}

TEST(Seed, CreatedOnFirstUseWithModeAndFolder) {
  TestDir dir;
  std::string path = dir / "etc/mihomo/.local.key";
  // Neither etc nor etc/mihomo exists yet, so the call has to make the folders as well as the
  // seed.
  auto seed = secureconfig::EnsureSeed(path, "secure_config_bad_key");
  ASSERT_TRUE(seed) << seed.error();
  EXPECT_EQ(seed->size(), 32u);
  EXPECT_EQ(ModeOf(path), 0600u);
  EXPECT_EQ(ModeOf(dir / "etc/mihomo"), 0755u);
  std::string text = Slurp(path);
  // 32 bytes take 11 Base64 groups of 4 characters, which makes 44, and the newline is the 45th.
  EXPECT_EQ(text.size(), 45u);
  EXPECT_EQ(text.back(), '\n');
  // The second call must read the stored seed. A fresh one would make everything sealed under the
  // first unreadable.
  auto again = secureconfig::EnsureSeed(path, "secure_config_bad_key");
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *seed);
  // nothing but the seed is left in the folder
  int entries = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(dir / "etc/mihomo")) ++entries;
  EXPECT_EQ(entries, 1);
}

TEST(Seed, BadSeedFilesAreErrors) {
  TestDir dir;
  std::string path = dir / ".local.key";
  // This is valid Base64 but decodes to 31 bytes, one short of a seed, so the error is the word
  // the caller passed in.
  ASSERT_TRUE(platform::WriteFileAtomic(path, secureconfig::Base64Encode(std::string(31, 'x')) + "\n", 0600));
  EXPECT_EQ(secureconfig::EnsureSeed(path, "secure_config_bad_key").error(), "secure_config_bad_key");
  // Here decoding itself fails, and the decoder's message comes back in place of the caller's
  // word.
  ASSERT_TRUE(platform::WriteFileAtomic(path, "%%%%\n", 0600));
  EXPECT_EQ(secureconfig::EnsureSeed(path, "secure_uci_bad_key").error(), "illegal base64 data at input byte 0");
}

TEST(SecureConfig, FilesRoundTripAndPlainTextPassesThrough) {
  TestDir dir;
  std::string ref = dir / "config.yaml";
  auto a = secureconfig::Encrypt("mode: rule\n", ref, "tok");
  auto b = secureconfig::Encrypt("mode: rule\n", ref, "tok");
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);  // fresh nonce each time
  EXPECT_TRUE(a->starts_with("VEXACFGv1:"));
  EXPECT_EQ(a->back(), '\n');
  EXPECT_EQ(*secureconfig::Decrypt(*a, ref, "tok"), "mode: rule\n");
  // White space around a sealed text is ignored, so a file that gained blank lines at either end
  // still opens.
  EXPECT_EQ(*secureconfig::Decrypt("  \n" + *b + "\n\n  ", ref, "tok"), "mode: rule\n");
  // A text without the prefix is returned as it is, and its leading spaces must survive: the
  // trimming serves only to recognise sealed text.
  EXPECT_EQ(*secureconfig::Decrypt("  plain: yaml\n", ref, "tok"), "  plain: yaml\n");
  // The token is part of the key, so the right seed with another token does not open the text.
  EXPECT_EQ(secureconfig::Decrypt(*a, ref, "other").error(), "secure_config_decrypt_failed");
  // "AAAA" is valid Base64 for just three bytes, too few for a sealed text, so this is a
  // decryption error; the "*" in the next case is a decoding error.
  EXPECT_EQ(secureconfig::Decrypt("VEXACFGv1:AAAA", ref, "tok").error(), "secure_config_decrypt_failed");
  EXPECT_EQ(secureconfig::Decrypt("VEXACFGv1:A*AA", ref, "tok").error(), "illegal base64 data at input byte 1");

  std::string profile = dir / "profile.yaml";
  // The file written and the reference path are separate arguments: ref locates the seed, which
  // lies in the same folder as ref.
  ASSERT_TRUE(secureconfig::WriteFile(profile, ref, "tok", "secret: x\n"));
  EXPECT_EQ(ModeOf(profile), 0644u);
  EXPECT_TRUE(Slurp(profile).starts_with("VEXACFGv1:"));
  EXPECT_EQ(*secureconfig::ReadFile(profile, ref, "tok"), "secret: x\n");
  auto missing = secureconfig::ReadFile(dir / "nope.yaml", ref, "tok");
  EXPECT_EQ(missing.error(), "open " + (dir / "nope.yaml") + ": no such file or directory");
  EXPECT_EQ(secureconfig::SeedPath("/etc/mihomo/config.yaml"), "/etc/mihomo/.local.key");
  EXPECT_EQ(secureconfig::SeedPath("config.yaml"), ".local.key");
}

// Profiles run to megabytes: their buffers are made at their final size at
// once, with a huge-page hint. Sizes around and past one huge page, sealed and
// plain, read back byte for byte.
TEST(SecureConfig, LargeFilesRoundTripByteForByte) {
  TestDir dir;
  std::string ref = dir / "config.yaml";
  // The sizes are 2 MiB, one byte less, and 5 MiB plus 4,093 bytes, which is no multiple of a
  // page.
  for (size_t size : {size_t{2} << 20, (size_t{2} << 20) - 1, (size_t{5} << 20) + 4093}) {
    std::string text(size, '\0');
    // The ten-byte pattern holds a line feed, a carriage return, a zero byte and 0xff, so code
    // that stops at a zero or translates line ends would be caught.
    for (size_t i = 0; i < size; ++i) text[i] = static_cast<char>("abc: 1\n\r\0\xff"[i % 10]);
    std::string sealed = dir / "sealed.yaml", plain = dir / "plain.yaml";
    ASSERT_TRUE(secureconfig::WriteFile(sealed, ref, "tok", text));
    ASSERT_TRUE(platform::WriteFileAtomic(plain, text, 0600));
    auto opened = secureconfig::ReadFile(sealed, ref, "tok");
    ASSERT_TRUE(opened) << opened.error();
    // Comparing inside EXPECT_TRUE keeps a failure from printing megabytes of text; the size says
    // which case it was.
    EXPECT_TRUE(*opened == text) << size;
    auto read = platform::ReadFile(plain);
    ASSERT_TRUE(read) << read.error();
    EXPECT_TRUE(*read == text) << size;
  }
  // A size known beforehand does not lift the limit.
  std::string big = dir / "big";
  ASSERT_TRUE(platform::WriteFileAtomic(big, std::string(size_t{3} << 20, 'x'), 0600));
  int fd = ::open(big.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // The limit is 2 MiB and the announced size 3 MiB, so the read must fail although the caller
  // named the true size.
  auto limited = platform::ReadAll(fd, "big", size_t{2} << 20, size_t{3} << 20);
  ::close(fd);
  EXPECT_EQ(limited.error(), "read big: larger than 2097152 bytes");
}

TEST(SecureUci, SensitiveValuesSealAndOpen) {
  TestDir dir;
  // The spaces around the path are deliberate: SeedFilePath has to trim them.
  ScopedEnv env("VEXA_UCI_SEED_PATH", "  " + (dir / "uci.key") + " ");
  EXPECT_EQ(secureuci::SeedFilePath(), dir / "uci.key");
  EXPECT_TRUE(secureuci::IsSensitiveKey(" email "));
  EXPECT_FALSE(secureuci::IsSensitiveKey("mode"));
  EXPECT_EQ(secureuci::SensitiveKeys().size(), 6u);

  // not sensitive, or empty: unchanged both ways
  EXPECT_EQ(*secureuci::EncryptValue("mode", "rule", "t"), "rule");
  EXPECT_EQ(*secureuci::EncryptValue("email", "", "t"), "");
  // The key name decides first: "mode" is not sensitive, so even a value with the sealed prefix
  // passes through unopened.
  EXPECT_EQ(*secureuci::DecryptValue("mode", "VEXAUCIv1:zz", "t"), "VEXAUCIv1:zz");
  EXPECT_EQ(*secureuci::DecryptValue("email", "plain@x", "t"), "plain@x");

  auto token = secureuci::EncryptValue("token", "tok", "ignored");
  ASSERT_TRUE(token);
  EXPECT_TRUE(secureuci::IsEncryptedValue(" " + *token));
  // The stored token opens whatever token is passed, since its key cannot depend on the value it
  // protects.
  EXPECT_EQ(*secureuci::DecryptValue("token", *token, "any other"), "tok");

  auto email = secureuci::EncryptValue("email", "a@b.c", "tok");
  ASSERT_TRUE(email);
  EXPECT_EQ(*secureuci::DecryptValue("email", *email, "tok"), "a@b.c");
  // An email, unlike the token, is bound to the token it was sealed with.
  EXPECT_EQ(secureuci::DecryptValue("email", *email, "other").error(), "secure_uci_decrypt_failed");
  EXPECT_EQ(secureuci::DecryptValue("email", "VEXAUCIv1:AAAA", "tok").error(), "secure_uci_decrypt_failed");
  EXPECT_EQ(secureuci::DecryptValue("email", "VEXAUCIv1:not base64", "tok").error(),
            "illegal base64 data at input byte 3");
  // an email sealed under the bootstrap key (an older writer) still opens
  auto seed = secureconfig::LoadSeed(dir / "uci.key", "x");
  // The seed exists by now because the EncryptValue calls above created it.
  ASSERT_TRUE(seed);
  // The value is built by hand from Seal and DeriveKey because EncryptValue binds an email to the
  // token. DecryptValue has to accept the bootstrap key as well.
  auto old_style = secureconfig::Seal(secureconfig::DeriveKey(*seed, "uci-token", ""), "old@b.c");
  ASSERT_TRUE(old_style);
  EXPECT_EQ(*secureuci::DecryptValue("email", "VEXAUCIv1:" + secureconfig::Base64Encode(*old_style), "tok"),
            "old@b.c");
}

TEST(SecureUci, BlankSeedPathMeansTheDefault) {
  ScopedEnv env("VEXA_UCI_SEED_PATH", " \t ");
  EXPECT_EQ(secureuci::SeedFilePath(), "/etc/mihomo/.local.key");
}

TEST(FileRemoval, RemovesAndRollsBackWithModes) {
  TestDir dir;
  std::string a = dir / "a.yaml", b = dir / "b.yaml";
  ASSERT_TRUE(platform::WriteFileAtomic(a, "A", 0640));
  ASSERT_TRUE(platform::WriteFileAtomic(b, "B", 0600));
  // Five paths give two files: the first is trimmed and then equals the fourth, and the missing
  // and empty ones are skipped.
  auto removal = secureconfig::FileRemoval::Prepare({" " + a, dir / "missing", "", a, b});
  ASSERT_TRUE(removal) << removal.error();
  EXPECT_EQ(removal->file_count(), 2u);
  ASSERT_TRUE(removal->Apply());
  EXPECT_FALSE(std::filesystem::exists(a));
  EXPECT_FALSE(std::filesystem::exists(b));
  EXPECT_TRUE(removal->Apply());  // already applied: nothing to do
  // Rollback has to restore the permissions too, which is why a and b start with different modes.
  ASSERT_TRUE(removal->Rollback());
  EXPECT_EQ(Slurp(a), "A");
  EXPECT_EQ(ModeOf(a), 0640u);
  EXPECT_EQ(Slurp(b), "B");
  EXPECT_EQ(ModeOf(b), 0600u);
  EXPECT_EQ(removal->applied_count(), 0u);
}

TEST(FileRemoval, FailedRemovalRollsBackTheRemovedFiles) {
  TestDir dir;
  std::string a = dir / "a.yaml";
  std::string sub = dir / "sub";
  std::filesystem::create_directory(sub);
  std::string b = sub + "/b.yaml";
  ASSERT_TRUE(platform::WriteFileAtomic(a, "A", 0644));
  ASSERT_TRUE(platform::WriteFileAtomic(b, "B", 0644));
  auto removal = secureconfig::FileRemoval::Prepare({a, b});
  ASSERT_TRUE(removal);
  // b cannot be removed once it is a non-empty folder
  std::filesystem::remove(b);
  // Prepare saw b as a regular file; swapping it afterwards makes the failure happen in Apply,
  // once a is already removed.
  std::filesystem::create_directory(b);
  ASSERT_TRUE(platform::WriteFileAtomic(b + "/x", "x", 0644));
  auto applied = removal->Apply();
  EXPECT_FALSE(applied);
  EXPECT_TRUE(applied.error().starts_with("remove " + b + ": ")) << applied.error();
  EXPECT_EQ(Slurp(a), "A");  // rolled back
  EXPECT_EQ(removal->applied_count(), 0u);
}

// Several processes find no seed and at once seal a value and write one file:
// all of them end with the one seed on disk, and every result reads back.
TEST(Concurrency, ProcessesShareOneNewSeedAndOneFile) {
  TestDir dir;
  const std::string ref = dir / "etc/config.yaml";
  const std::string seed_path = dir / "etc/.local.key";
  ScopedEnv env("VEXA_UCI_SEED_PATH", seed_path);
  // Fewer than ten processes keep each number to one digit, and the size check at the end counts
  // on that.
  constexpr int kProcs = 8;
  // The pipe is a starting gate: nothing is written to it, and the children wait until the parent
  // closes the last write end.
  int go[2];
  ASSERT_EQ(::pipe(go), 0);
  std::vector<pid_t> pids;
  for (int i = 0; i < kProcs; ++i) {
    pid_t pid = ::fork();
    // A child must close its own copy of the write end, or its read would never see the end of the
    // pipe. It leaves through _exit, so the test's destructors do not run in it, and the codes 2,
    // 3 and 4 tell which step failed.
    if (pid == 0) {
      ::close(go[1]);
      char c;
      (void)!::read(go[0], &c, 1);  // start together
      std::string who = std::to_string(i);
      auto value = secureuci::EncryptValue("email", "user" + who + "@x", "tok");
      if (!value) ::_exit(2);
      if (!platform::WriteFileAtomic(dir / ("value" + who), *value, 0600)) ::_exit(3);
      for (int round = 0; round < 20; ++round)
        if (!secureconfig::WriteFile(ref, ref, "tok", "writer: " + who + "\n" + std::string(4096, 'a' + i))) ::_exit(4);
      ::_exit(0);
    }
    pids.push_back(pid);
  }
  ::close(go[0]);
  ::close(go[1]);
  for (pid_t pid : pids) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  for (int i = 0; i < kProcs; ++i) {
    std::string who = std::to_string(i);
    // This fails if a process sealed its value under a seed that lost the race and is not the one
    // on disk.
    auto plain = secureuci::DecryptValue("email", Slurp(dir / ("value" + who)), "tok");
    EXPECT_EQ(plain ? *plain : plain.error(), "user" + who + "@x");
  }
  auto file = secureconfig::ReadFile(ref, ref, "tok");
  ASSERT_TRUE(file) << file.error();
  EXPECT_TRUE(file->starts_with("writer: ")) << *file;
  // Whichever writer came last, the file must be one whole text of 10 + 4,096 bytes, not a mixture
  // of two.
  EXPECT_EQ(file->size(), std::string("writer: 0\n").size() + 4096);
  int entries = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(dir / "etc")) ++entries;
  EXPECT_EQ(entries, 2);  // the seed and the file: no temporary left over
}

}  // namespace
}  // namespace vexa::router
