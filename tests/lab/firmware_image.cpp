#include "tests/lab/firmware_image.h"

#include <stdexcept>

#include "tests/lab/lab_process.h"

namespace vexa::lab {

void write_firmware_image(const std::string& path, const std::string& flavour, std::size_t payload_bytes) {
  std::string content = "VEXA-LAB-FIRMWARE flavour=" + flavour + "\n";
  // Filler that gzip cannot shrink to almost nothing: the image keeps a size in
  // which a cut in the middle of the file is a real cut.
  unsigned state = 2463534242u;
  for (std::size_t i = 0; i < payload_bytes; ++i) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    content += static_cast<char>(state & 0xff);
  }
  ProcessResult done = run_process({"sh", "-c", "gzip -n -c > \"$0\"", path}, content);
  if (done.status != 0) throw std::runtime_error("cannot write firmware image " + path + ": " + done.err);
}

}  // namespace vexa::lab
