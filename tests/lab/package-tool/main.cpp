// vexa_lab_package: the lab's package files for tests that are not C++ (the
// end-to-end tests of tests/ui/real), written with the lab's .ipk builder.
//
//   vexa_lab_package router OUT [--real-core] [--product-scripts] [--kernel FILE] [--version V]
//                                                the router package (router_package.h)
//   vexa_lab_package plain NAME VERSION OUT      an empty package of architecture all
//   vexa_lab_package key SEED OUT                a usign public key
//   vexa_lab_package firmware FLAVOUR OUT        a firmware image booting FLAVOUR
//
// Exit 0, 2 for a bad command line, 1 when a file cannot be written, 77 when
// --real-core is asked for and the static router program is not built.
#include <exception>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "tests/lab/firmware_image.h"
#include "tests/lab/ipk_builder.h"
#include "tests/lab/router_package.h"

namespace {

int write(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
  out.close();
  if (!out) {
    std::cerr << "cannot write " << path << "\n";
    return 1;
  }
  return 0;
}

int usage() {
  std::cerr << "usage: vexa_lab_package router OUT [--real-core] [--product-scripts] [--kernel FILE] [--version V]"
               " | plain NAME VERSION OUT | key SEED OUT | firmware FLAVOUR OUT\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> a(argv + 1, argv + argc);
  if (a.size() >= 2 && a[0] == "router") {
    vexa::lab::RouterPackageOptions options;
    for (size_t i = 2; i < a.size(); ++i) {
      if (a[i] == "--real-core") {
        options.real_core = true;
      } else if (a[i] == "--product-scripts") {
        options.product_scripts = true;
      } else if (a[i] == "--kernel" && i + 1 < a.size()) {
        options.kernel = a[++i];
      } else if (a[i] == "--version" && i + 1 < a.size()) {
        options.version = a[++i];
      } else {
        return usage();
      }
    }
    if (options.real_core && !vexa::lab::static_core_path()) {
      std::cerr << "the static router program is not built\n";
      return 77;
    }
    try {
      return write(a[1], vexa::lab::build_ipk(vexa::lab::router_package_spec(options)));
    } catch (const std::exception& e) {
      std::cerr << e.what() << "\n";
      return 1;
    }
  }
  if (a.size() == 4 && a[0] == "plain") {
    vexa::lab::IpkSpec spec;
    spec.control = {{"Package", a[1]}, {"Version", a[2]}, {"Architecture", "all"}};
    return write(a[3], vexa::lab::build_ipk(spec));
  }
  if (a.size() == 3 && a[0] == "key") return write(a[2], vexa::lab::usign_public_key(a[1]));
  if (a.size() == 3 && a[0] == "firmware") {
    try {
      vexa::lab::write_firmware_image(a[2], a[1]);
    } catch (const std::exception& e) {
      std::cerr << e.what() << "\n";
      return 1;
    }
    return 0;
  }
  return usage();
}
