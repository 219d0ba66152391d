#include "src/diagnostics/progress_steps.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "src/text/text_format.h"
#include "tests/desktop/recording_handle.h"
#include "tests/desktop/secret_fragments.h"

namespace vexa::desktop {
namespace {

using testing::RecordingHandle;

TEST(ProgressSteps, StepLinesCarryMarkNameAndMessage) {
  EXPECT_EQ(format_step_line({"upload_firmware", false, "x"}), "\u2717 upload_firmware: x");
  EXPECT_EQ(format_step_line({"connect", true, "connected"}), "\u2713 connect: connected");
}

TEST(ProgressSteps, PushStepRecordsAndEmitsOneJsonStringPerLine) {
  RecordingHandle handle;
  std::vector<DeployStep> steps;
  push_step(steps, &handle, "flash", false, "tail:\nline \"2\"", Redaction());
  log_step(&handle, "warning: slow mirror", Redaction());
  log_deploy_step(&handle, {"device_info", true, "model=x"});

  ASSERT_EQ(steps.size(), 1u);
  EXPECT_EQ(steps[0].name, "flash");
  EXPECT_FALSE(steps[0].ok);
  EXPECT_EQ(steps[0].message, "tail:\\nline \"2\"");  // as printed: one line

  auto events = handle.events();
  ASSERT_EQ(events.size(), 3u);
  for (const auto& e : events) EXPECT_EQ(e.name, "deploy_log");
  // One line for the terminal: the line feed travels as the two characters \n.
  EXPECT_EQ(events[0].payload, "\"\u2717 flash: tail:\\\\nline \\\"2\\\"\"");
  EXPECT_EQ(events[1].payload, "\"warning: slow mirror\"");
  EXPECT_EQ(events[2].payload, "\"\u2713 device_info: model=x\"");
}

// What a router says cannot swell a step or the page's terminal, nor send it
// control bytes: the message is bounded in the result, the line printable.
TEST(ProgressSteps, MessagesAndLinesAreBounded) {
  RecordingHandle handle;
  std::vector<DeployStep> steps;
  push_step(steps, &handle, "device_info", true, "model=" + std::string(200'000, '\x1b'), Redaction());
  log_step(&handle, "WARNING: " + std::string(3'000'000, 'x'), Redaction());
  ASSERT_EQ(steps.size(), 1u);
  EXPECT_LE(steps[0].message.size(), kLineLimit);
  EXPECT_NE(steps[0].message.find(" bytes left out]..."), std::string::npos);
  for (const auto& e : handle.events()) {
    std::string line = nlohmann::json::parse(e.payload).get<std::string>();
    EXPECT_LE(line.size(), kLineLimit);
    EXPECT_EQ(line, plain_text(line));
  }
}

// A step's message and a free line are redacted before they are cut: a
// held-back password at the cut and a token in a quoted value over lines leave
// no piece in the result or on the page.
TEST(ProgressSteps, MessagesAndLinesAreRedactedBeforeTheCut) {
  const std::string secret(testing::kLongSecret);
  RecordingHandle handle;
  std::vector<DeployStep> steps;
  const std::string at_cut = std::string(kLineLimit / 2 - 10, 'a') + secret + std::string(kLineLimit, 'b');
  const std::string quoted = "service_ensure_failed: status=1 stderr=uci: mihomo.main.token=\"" +
                             secret.substr(0, 20) + "\n" + secret.substr(20) + "\"\nuci: done";
  Redaction redaction({secret});
  push_step(steps, &handle, "device_info", true, "model=" + at_cut, redaction);
  push_step(steps, &handle, "service_cleanup", false, quoted, Redaction());
  log_step(&handle, "Verification connection failed: " + at_cut, redaction);
  ASSERT_EQ(steps.size(), 2u);
  EXPECT_EQ(steps[1].message, "<redacted_sensitive>\\n<redacted_sensitive>\\nuci: done");
  for (const DeployStep& step : steps) EXPECT_EQ(testing::leaked_fragment(step.message, secret), std::nullopt);
  ASSERT_EQ(handle.events().size(), 3u);
  for (const auto& e : handle.events()) EXPECT_EQ(testing::leaked_fragment(e.payload, secret), std::nullopt);
}

TEST(ProgressSteps, WithoutHandleStepsAreStillRecorded) {
  std::vector<DeployStep> steps;
  push_step(steps, nullptr, "connect", true, "connected", Redaction());
  log_step(nullptr, "nothing happens", Redaction());
  log_deploy_step(nullptr, steps[0]);
  ASSERT_EQ(steps.size(), 1u);
  EXPECT_TRUE(steps[0].ok);
}

TEST(ProgressSteps, UndeliveredEventsAndOddBytesDoNotDisturbTheSteps) {
  RecordingHandle handle;
  handle.set_delivering(false);
  std::vector<DeployStep> steps;
  push_step(steps, &handle, "detect", true, "banner \xFF", Redaction());
  EXPECT_EQ(steps.size(), 1u);
  ASSERT_EQ(handle.events().size(), 1u);
  EXPECT_EQ(handle.events()[0].payload, "\"\u2713 detect: banner \xEF\xBF\xBD\"");
}

}  // namespace
}  // namespace vexa::desktop
