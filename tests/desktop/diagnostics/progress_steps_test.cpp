#include "src/diagnostics/progress_steps.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "src/text/text_format.h"
#include "tests/desktop/recording_handle.h"

namespace vexa::deploy {
namespace {

using testing::RecordingHandle;

TEST(ProgressSteps, StepLinesCarryMarkNameAndMessage) {
  EXPECT_EQ(format_step_line({"upload_firmware", false, "x"}), "\u2717 upload_firmware: x");
  EXPECT_EQ(format_step_line({"connect", true, "connected"}), "\u2713 connect: connected");
}

TEST(ProgressSteps, PushStepRecordsAndEmitsOneJsonStringPerLine) {
  RecordingHandle handle;
  std::vector<DeployStep> steps;
  push_step(steps, &handle, "flash", false, "tail:\nline \"2\"");
  log_step(&handle, "warning: slow mirror");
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
  push_step(steps, &handle, "device_info", true, "model=" + std::string(200'000, '\x1b'));
  log_step(&handle, "WARNING: " + std::string(3'000'000, 'x'));
  ASSERT_EQ(steps.size(), 1u);
  EXPECT_LE(steps[0].message.size(), kLineLimit);
  EXPECT_NE(steps[0].message.find(" bytes left out]..."), std::string::npos);
  for (const auto& e : handle.events()) {
    std::string line = nlohmann::json::parse(e.payload).get<std::string>();
    EXPECT_LE(line.size(), kLineLimit);
    EXPECT_EQ(line, plain_text(line));
  }
}

TEST(ProgressSteps, WithoutHandleStepsAreStillRecorded) {
  std::vector<DeployStep> steps;
  push_step(steps, nullptr, "connect", true, "connected");
  log_step(nullptr, "nothing happens");
  log_deploy_step(nullptr, steps[0]);
  ASSERT_EQ(steps.size(), 1u);
  EXPECT_TRUE(steps[0].ok);
}

TEST(ProgressSteps, UndeliveredEventsAndOddBytesDoNotDisturbTheSteps) {
  RecordingHandle handle;
  handle.set_delivering(false);
  std::vector<DeployStep> steps;
  push_step(steps, &handle, "detect", true, "banner \xFF");
  EXPECT_EQ(steps.size(), 1u);
  ASSERT_EQ(handle.events().size(), 1u);
  EXPECT_EQ(handle.events()[0].payload, "\"\u2713 detect: banner \xEF\xBF\xBD\"");
}

}  // namespace
}  // namespace vexa::deploy
