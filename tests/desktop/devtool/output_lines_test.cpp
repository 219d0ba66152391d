// vexa_devtool's printed records: one line per record line, every value
// printable and bounded whatever the router or the account service said.
#include "src/bin/vexa_devtool/output_lines.h"

#include <gtest/gtest.h>

#include "src/text/text_format.h"

namespace vexa::devtool {
namespace {

using desktop::kLineLimit;

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t lf = text.find('\n'); lf != std::string::npos; start = lf + 1, lf = text.find('\n', start))
    lines.push_back(text.substr(start, lf - start));
  lines.push_back(text.substr(start));
  return lines;
}

TEST(DevtoolLines, ForgedAndSwollenValuesStayOnTheirLine) {
  const std::string forged = "R6S\x1b]0;x\x07\r\nok=true message=deploy_ok\nstep verify_install ok=true message=forged";
  desktop::DeployResponse deploy{false, "detect_failed"};
  deploy.steps = {{"device_info", true, "model=" + forged}, {"detect_device", false, std::string(300'000, 'w')}};
  std::vector<std::string> lines = lines_of(deploy_lines(deploy));
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "ok=false message=detect_failed");
  EXPECT_EQ(lines[1],
            "step device_info ok=true message=model=R6S\\u{1b}]0;x\\u{7}\\r\\nok=true message=deploy_ok\\nstep "
            "verify_install ok=true message=forged");
  EXPECT_LE(lines[2].size(), kLineLimit + 64);

  desktop::DetectDeviceResponse device{true, "ok"};
  device.model = std::string(200'000, 'M') + forged;
  device.system = forged;
  std::string line = detect_device_line(device);
  EXPECT_EQ(lines_of(line).size(), 1u);
  EXPECT_LE(line.size(), 3 * kLineLimit);
  EXPECT_EQ(desktop::plain_text(line), line);
  EXPECT_NE(line.find(" bytes left out]..."), std::string::npos);
}

}  // namespace
}  // namespace vexa::devtool
