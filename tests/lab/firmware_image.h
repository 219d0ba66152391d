// Firmware images the lab's eMMC tool and sysupgrade accept (see
// shims/firmware/usr/libexec/lab/firmware-image): gzip files whose first line
// names the flavour the router boots after a flash or an upgrade.
#pragma once

#include <cstddef>
#include <string>

namespace vexa::lab {

// Writes an image of `flavour` to `path` with `payload_bytes` of varied filler
// after the header, so that a cut anywhere shows. Throws std::runtime_error
// when gzip fails.
void write_firmware_image(const std::string& path, const std::string& flavour = "nanopi-r6s-vexa",
                          std::size_t payload_bytes = 256 * 1024);

}  // namespace vexa::lab
