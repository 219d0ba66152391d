#include "src/packages/ipk_file.h"

#include <gtest/gtest.h>

#include "tests/desktop/temp_dir.h"
#include "tests/lab/ipk_builder.h"

namespace vexa::desktop::packages {
namespace {

using lab::IpkSpec;
using lab::TarEntry;

IpkSpec router_package(IpkSpec::Outer outer = IpkSpec::gzip_tar) {
  IpkSpec spec;
  spec.outer = outer;
  spec.control = {{"Package", "luci-app-mihomo"},
                  {"Version", "2026.7.22.6-r1"},
                  {"Depends", "libc, kmod-tun | kmod-nft-tproxy, luci-base (>= 23), , ca-bundle"},
                  {"Architecture", "aarch64_generic"},
                  {"Description", "proxy\n more text: with a colon"}};
  spec.files = {{"/usr/bin/vexa-core", "binary", 0755}};
  return spec;
}

class IpkFileTest : public ::testing::Test {
 protected:
  std::filesystem::path write(const std::string& bytes, const char* name = "pkg.ipk") {
    auto path = dir.path() / name;
    test::write_file(path, bytes);
    return path;
  }
  std::string error_of(const std::string& bytes) {
    auto result = inspect_local_ipk(write(bytes));
    return result.ok() ? "(ok)" : result.error();
  }
  test::TempDir dir;
};

TEST_F(IpkFileTest, BothOuterFormsGiveTheSameMetadata) {
  IpkSpec tar_form = router_package(IpkSpec::gzip_tar);
  tar_form.members_before = {{"./other.tar.gz", "x"}, {"./dir/control.tar.gz.bak", "y"}};
  IpkSpec ar_form = router_package(IpkSpec::ar);
  ar_form.members_before = {{"extra", "zz"}};

  for (const IpkSpec& spec : {tar_form, ar_form}) {
    auto meta = inspect_local_ipk(write(lab::build_ipk(spec)));
    ASSERT_TRUE(meta.ok()) << meta.error();
    EXPECT_EQ(meta->package, "luci-app-mihomo");
    EXPECT_EQ(meta->version.raw, "2026.7.22.6-r1");
    EXPECT_EQ(meta->architecture, "aarch64_generic");
    EXPECT_EQ(meta->depends, (std::vector<std::string>{"libc", "kmod-tun", "luci-base", "ca-bundle"}));
  }
  // The ar member is written the GNU way, "control.tar.gz/".
  EXPECT_NE(lab::build_ipk(ar_form).find("control.tar.gz/"), std::string::npos);
}

TEST_F(IpkFileTest, ControlArchiveFoundByItsLastPathComponent) {
  for (const char* name : {"control.tar.gz", "./control.tar.gz", "pkg/control.tar.gz"}) {
    IpkSpec spec = router_package();
    spec.control_archive_name = name;
    EXPECT_EQ(error_of(lab::build_ipk(spec)), "(ok)") << name;
  }
  for (const char* name : {"./control.tar.xz", "./Control.tar.gz", "./control.tar.gz.sig"}) {
    IpkSpec spec = router_package();
    spec.control_archive_name = name;
    EXPECT_EQ(error_of(lab::build_ipk(spec)), "target_package_control_archive_missing") << name;
  }
  IpkSpec ar_spec = router_package(IpkSpec::ar);
  ar_spec.control_archive_name = " control.tar.gz ";  // blanks around the member name do not count
  EXPECT_EQ(error_of(lab::build_ipk(ar_spec)), "(ok)");
  ar_spec.control_archive_name = "control.tgz";
  EXPECT_EQ(error_of(lab::build_ipk(ar_spec)), "target_package_control_archive_missing");
}

TEST_F(IpkFileTest, ContainerErrors) {
  EXPECT_EQ(inspect_local_ipk(dir.path() / "missing.ipk").error(), "target_package_open_failed");
  EXPECT_EQ(inspect_local_ipk(dir.path()).error(), "target_package_read_failed");  // a folder reads with EISDIR
  EXPECT_EQ(error_of(""), "target_package_archive_format_unsupported");
  EXPECT_EQ(error_of("!<arch>"), "target_package_archive_format_unsupported");  // 7 bytes
  EXPECT_EQ(error_of("PK\x03\x04 zip"), "target_package_archive_format_unsupported");
  EXPECT_EQ(error_of(std::string("\x1f\x8b", 2) + "not really gzip"), "target_package_archive_invalid");
  EXPECT_EQ(error_of("!<arch>\n" + std::string(60, 'z')), "target_package_archive_invalid");

  // An ar package cut inside a member header is broken, not at its end: in the
  // first header, and in a later one (after a member that is skipped).
  IpkSpec ar_form = router_package(IpkSpec::ar);
  ar_form.members_before = {{"debian-binary", "2.0\n"}};
  const std::string whole = lab::build_ipk(ar_form);
  for (std::size_t cut : {std::size_t{9}, std::size_t{8 + 30}, std::size_t{8 + 59}, std::size_t{8 + 64 + 20}})
    EXPECT_EQ(error_of(whole.substr(0, cut)), "target_package_archive_invalid") << cut;
  EXPECT_EQ(error_of(whole.substr(0, 8)), "target_package_control_archive_missing");  // no member at all
}

TEST_F(IpkFileTest, ControlArchiveAndControlFileErrors) {
  IpkSpec spec = router_package();
  spec.control_archive = "plain bytes, no gzip tar";
  EXPECT_EQ(error_of(lab::build_ipk(spec)), "target_package_control_archive_invalid");
  // A tar that is not compressed, even one that holds a good control file, in
  // either outer form.
  spec.control_archive = lab::tar_archive({{"./control", "Package: luci-app-mihomo\nVersion: 1\nArchitecture: all\n"}},
                                          false);
  for (IpkSpec::Outer outer : {IpkSpec::gzip_tar, IpkSpec::ar}) {
    spec.outer = outer;
    EXPECT_EQ(error_of(lab::build_ipk(spec)), "target_package_control_archive_invalid");
  }
  spec.outer = IpkSpec::gzip_tar;

  spec.control_archive = lab::tar_archive({{"./postinst", "#!/bin/sh\n"}, {"./controls", "x"}});
  EXPECT_EQ(error_of(lab::build_ipk(spec)), "target_package_control_missing");

  spec.control_archive = lab::tar_archive({{"./control", std::string(512 * 1024 + 1, 'a')}});
  EXPECT_EQ(error_of(lab::build_ipk(spec)), "target_package_control_too_large");
  spec.control_archive = lab::tar_archive(
      {{"./control", "Package: luci-app-mihomo\nVersion: 1\nArchitecture: all\n" + std::string(512 * 1024 - 54, '#')}});
  EXPECT_EQ(error_of(lab::build_ipk(spec)), "(ok)");  // exactly 512 KiB is allowed

  spec.control_archive = lab::tar_archive({{"./control", "Package: luci-app-mihomo\nDescription: \xff\xfe\n"}});
  EXPECT_EQ(error_of(lab::build_ipk(spec)), "target_package_control_encoding_invalid");

  // A control archive over 4 MiB: incompressible padding inside it.
  std::string noise;
  std::uint64_t x = 88172645463325252ULL;
  while (noise.size() < 4 * 1024 * 1024 + 4096) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    noise.append(reinterpret_cast<const char*>(&x), 8);
  }
  spec.control_archive = lab::tar_archive({{"./noise", noise}, {"./control", "Package: luci-app-mihomo\n"}});
  ASSERT_GT(spec.control_archive.size(), 4u * 1024 * 1024);
  EXPECT_EQ(error_of(lab::build_ipk(spec)), "target_package_control_archive_too_large");
  spec.outer = IpkSpec::ar;
  EXPECT_EQ(error_of(lab::build_ipk(spec)), "target_package_control_archive_too_large");
}

TEST_F(IpkFileTest, ControlFieldRules) {
  auto fields = parse_control_fields(
      "PACKAGE: luci-app-mihomo extra words\r\n"
      "Description: first\r\n"
      " second line\r\n"
      "\tthird: with colon\n"
      "no colon here\n"
      " ignored continuation\n"
      "Version:1.0\n"
      "version: 2.0\n"
      "Key With Blanks  :  value  \n");
  EXPECT_EQ(fields["package"], "luci-app-mihomo extra words");
  EXPECT_EQ(fields["description"], "first\nsecond line\nthird: with colon");
  EXPECT_EQ(fields["version"], "2.0");  // the last one wins
  EXPECT_EQ(fields["key with blanks"], "value");
  EXPECT_EQ(fields.size(), 4u);
}

TEST_F(IpkFileTest, MetadataErrorsInTheirOrder) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "target_package_name_missing"},
      {"Package:   \nVersion: 1\n", "target_package_name_missing"},
      {"Package: luci-app-mihomo-lite\nVersion: 1\n", "target_package_name_mismatch"},
      {"Package: luci-app-mihomo\nArchitecture: all\n", "target_package_version_missing"},
      {"Package: luci-app-mihomo\nVersion: 1.0-rc1\nArchitecture: all\n", "target_package_version_invalid"},
      {"Package: luci-app-mihomo\nVersion: 1.0\nArchitecture:\n", "target_package_architecture_missing"},
  };
  for (const auto& [text, code] : cases) {
    auto meta = parse_ipk_control(text);
    ASSERT_FALSE(meta.ok()) << text;
    EXPECT_EQ(meta.error(), code) << text;
  }
  auto meta = parse_ipk_control("package: luci-app-mihomo\nversion: 1.0-r3\narchitecture: all more\n");
  ASSERT_TRUE(meta.ok()) << meta.error();
  EXPECT_EQ(meta->architecture, "all");
  EXPECT_TRUE(meta->depends.empty());
  EXPECT_EQ(parse_ipk_control("Package: luci-app-mihomo\nVersion: 1\nArchitecture: all\nDepends: a (>=1),b|c,a\n")
                ->depends,
            (std::vector<std::string>{"a", "b", "a"}));
  // A constraint written without a blank stays part of the name.
  EXPECT_EQ(parse_ipk_control("Package: luci-app-mihomo\nVersion: 1\nArchitecture: all\nDepends: libc(>=1)\n")
                ->depends,
            (std::vector<std::string>{"libc(>=1)"}));
}

}  // namespace
}  // namespace vexa::desktop::packages
