// The comparison of a firmware image on the router with the local file.
#include "src/firmware/firmware_image.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "tests/desktop/temp_dir.h"

namespace vexa::desktop::firmware {
namespace {

const std::string kAbc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";  // SHA-256 of "abc"

TEST(FirmwareImage, LocalDigestReadsRegularFilesOnly) {
  test::TempDir dir;
  test::write_file(dir.path() / "image", "abc");
  EXPECT_EQ(local_image_digest(dir.path() / "image").value(), (ImageDigest{3, kAbc}));

  // A FIFO in the image's place would never end: it is refused, not read.
  ASSERT_EQ(::mkfifo((dir.path() / "fifo").c_str(), 0600), 0);
  EXPECT_EQ(local_image_digest(dir.path() / "fifo").error(),
            "image_read_failed: " + (dir.path() / "fifo").string() + ": not a regular file");
  EXPECT_EQ(local_image_digest(dir.path()).error(),
            "image_read_failed: " + dir.path().string() + ": not a regular file");
  EXPECT_EQ(local_image_digest(dir.path() / "missing").error(),
            "image_read_failed: " + (dir.path() / "missing").string() + ": No such file or directory");
}

TEST(FirmwareImage, RouterDigestNeedsBothLines) {
  struct Case {
    std::string output;
    std::optional<ImageDigest> digest;
  } cases[] = {
      {"3\n" + kAbc + "  -\n", ImageDigest{3, kAbc}},
      {"3\r\n" + kAbc + "  -\r\n", ImageDigest{3, kAbc}},
      {"3\n", std::nullopt},                                   // sha256sum missing
      {kAbc + "  -\n", std::nullopt},                          // stat missing
      {"3\n" + kAbc.substr(1) + "  -\n", std::nullopt},        // a short digest
      {"3\n" + std::string(64, 'G') + "  -\n", std::nullopt},  // not hex
      {"-3\n" + kAbc + "  -\n", std::nullopt},
      {"3\n" + kAbc + "  -\nextra\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_router_digest(c.output), c.digest) << c.output;
}

TEST(FirmwareImage, MismatchNamesBothSides) {
  const ImageDigest local{3, kAbc};
  EXPECT_EQ(image_mismatch(local, local), std::nullopt);
  // The same size with other bytes (a tail lost and zero-filled) is a mismatch too.
  EXPECT_EQ(image_mismatch(local, ImageDigest{3, std::string(64, '0')}),
            "image_mismatch: size=3 expected=3 sha256=" + std::string(64, '0') + " expected=" + kAbc);
  EXPECT_EQ(image_mismatch(local, std::nullopt), "image_mismatch: size=- expected=3 sha256=- expected=" + kAbc);
}

}  // namespace
}  // namespace vexa::desktop::firmware
