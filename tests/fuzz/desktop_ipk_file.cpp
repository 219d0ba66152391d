// The package file (.ipk) read from disk, in both outer forms. Plain bytes
// rarely get past gzip and the archive headers, so most inputs are laid into
// a well-formed package at one level: the whole file, the control archive
// inside a good outer archive, the member names, or the control text inside a
// good control archive.
#include <cstdint>
#include <string>

#include "src/packages/ipk_file.h"
#include "src/text/utf8.h"
#include "tests/fuzz/fuzz_support.h"
#include "tests/lab/ipk_builder.h"

using namespace vexa::desktop::packages;
using vexa::lab::IpkSpec;

namespace {

bool same(const IpkMetadata& a, const IpkMetadata& b) {
  return a.package == b.package && a.version == b.version && a.version.raw == b.version.raw &&
         a.architecture == b.architecture && a.depends == b.depends;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  vexa::fuzz::Input in(data, size);
  const std::uint8_t mode = in.byte();
  const IpkSpec::Outer outer = (mode & 1) ? IpkSpec::ar : IpkSpec::gzip_tar;
  const std::string path = vexa::fuzz::scratch_dir() + "/package.ipk";

  std::string file;
  std::string control_text;
  try {
  switch ((mode >> 1) % 4) {
    case 0:
      file = std::string(in.rest());
      break;
    case 1: {
      IpkSpec spec{.outer = outer};
      spec.control_archive = std::string(in.rest());
      if (spec.control_archive.empty()) spec.control_archive = " ";
      file = vexa::lab::build_ipk(spec);
      break;
    }
    case 2: {
      IpkSpec spec{.control = {{"Package", "luci-app-mihomo"}, {"Version", "1.0-r1"}, {"Architecture", "all"}},
                   .outer = outer};
      std::string before_name(in.part());
      std::string before_content(in.part());
      if (!before_name.empty()) spec.members_before.emplace_back(before_name, before_content);
      spec.control_archive_name = std::string(in.rest());
      file = vexa::lab::build_ipk(spec);
      break;
    }
    default: {
      control_text = std::string(in.rest());
      IpkSpec spec{.outer = outer};
      spec.control_text = control_text.empty() ? "\n" : control_text;
      file = vexa::lab::build_ipk(spec);
      break;
    }
  }
  } catch (const std::exception&) {
    return 0;  // a name the test builder cannot write: not the reader's concern
  }
  vexa::fuzz::write_file(path, file);

  auto read = inspect_local_ipk(path);
  if (read) {
    VEXA_FUZZ_CHECK(read->package == kRouterPackageName, read->package);
    VEXA_FUZZ_CHECK(!read->architecture.empty(), "empty architecture");
  }
  if (!control_text.empty() && vexa::desktop::utf8_valid(control_text)) {
    // The archive layers are transparent: the file reads as its control text does.
    auto direct = parse_ipk_control(control_text);
    VEXA_FUZZ_CHECK(read.ok() == direct.ok(), read.ok() ? std::string("(ok)") : read.error());
    if (read) VEXA_FUZZ_CHECK(same(*read, *direct), control_text);
    if (!read) VEXA_FUZZ_CHECK(read.error() == direct.error(), read.error() + " vs " + direct.error());
  }
  return 0;
}
