#include "src/app/command_table.h"

#include <gtest/gtest.h>

#include <future>

#include "src/app/event_hub.h"
#include "src/app/shell_handle.h"
#include "src/app/worker_pool.h"

namespace vexa::desktop::app {
namespace {

using nlohmann::json;

struct Fixture {
  Fixture() : handle(hub, AppFolders(FolderEnv{[](const char*) { return std::optional<std::string>(); }, {}})) {}

  CommandValue call(const std::string& name, json args = json::object()) {
    std::promise<CommandValue> answer;
    bool handled = dispatcher.dispatch(name, std::move(args), [&](CommandValue v) { answer.set_value(std::move(v)); });
    if (!handled) return fail("<not handled>");
    return answer.get_future().get();
  }

  CommandTable table;
  EventHub hub;
  ShellHandle handle;
  WorkerPool commands{"t-commands", 2};
  WorkerPool blocking{"t-blocking", 1};
  CommandDispatcher dispatcher{table, handle, commands, blocking, &hub};
};

TEST(CommandDispatcher, AnswersValuesErrorsAndLeavesUnknownNamesUnhandled) {
  Fixture f;
  f.table.add("connect", [](const json& args, ApplicationHandle&) -> CommandValue {
    if (args.value("host", "").empty()) return fail("connect_failed: no host");
    return JsonAnswer{R"({"ok":true,"message":)" + args["host"].dump() + "}"};
  });
  auto ok = f.call("connect", {{"host", "10.0.0.1"}});
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->text, R"({"ok":true,"message":"10.0.0.1"})");
  auto err = f.call("connect");
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.error(), "connect_failed: no host");
  EXPECT_EQ(f.call("Connect").error(), "<not handled>");
}

TEST(CommandDispatcher, ABlockingJobThatFailsAnswersJoinFailed) {
  Fixture f;
  f.table.add_blocking_run("deploy", [](const json&, ApplicationHandle&) -> CommandValue {
    throw std::runtime_error("worker lost");
  });
  f.table.add("detect_device", [](const json&, ApplicationHandle&) -> CommandValue { throw std::logic_error("bug"); });
  EXPECT_EQ(f.call("deploy").error(), "deploy_join_failed: worker lost");
  EXPECT_EQ(f.call("detect_device").error(), "detect_device_failed: bug");
  // The run guard was released by the failed run.
  f.table.add_blocking_run("deploy", [](const json&, ApplicationHandle&) -> CommandValue { return JsonAnswer{"true"}; });
  EXPECT_TRUE(f.call("deploy").ok());
}

TEST(CommandDispatcher, OneDeployFlashOrUpgradeAtATime) {
  Fixture f;
  std::promise<void> gate;
  std::shared_future<void> open = gate.get_future().share();
  std::promise<void> started;
  f.table.add_run("flash_friendlywrt", [&](const json&, ApplicationHandle&) -> CommandValue {
    started.set_value();
    open.wait();
    return JsonAnswer{"\"flashed\""};
  });
  f.table.add_blocking_run("deploy", [](const json&, ApplicationHandle&) -> CommandValue { return JsonAnswer{"\"deployed\""}; });
  f.table.add("pack_logs", [](const json&, ApplicationHandle&) -> CommandValue { return JsonAnswer{"\"packed\""}; });

  std::promise<CommandValue> flash;
  f.dispatcher.dispatch("flash_friendlywrt", json::object(), [&](CommandValue v) { flash.set_value(std::move(v)); });
  started.get_future().wait();
  EXPECT_EQ(f.call("deploy").error(), "operation_in_progress");
  EXPECT_EQ(f.call("upgrade_vexa_firmware").error(), "<not handled>");
  EXPECT_EQ(f.call("pack_logs")->text, "\"packed\"");
  gate.set_value();
  EXPECT_EQ(flash.get_future().get()->text, "\"flashed\"");
  EXPECT_EQ(f.call("deploy")->text, "\"deployed\"");
}

TEST(CommandDispatcher, ARunCanBeFoundAndFollowedToItsAnswerByAnotherPage) {
  Fixture f;
  std::promise<void> gate;
  std::shared_future<void> open = gate.get_future().share();
  f.table.add_blocking_run("deploy", [&](const json& args, ApplicationHandle&) -> CommandValue {
    open.wait();
    if (args.value("fail", false)) return fail("deploy_failed_hard");
    return JsonAnswer{R"({"ok":true})"};
  });
  auto follow = [&](std::uint64_t id) {
    auto answer = std::make_shared<std::promise<CommandValue>>();
    bool known = f.dispatcher.follow(id, [answer](CommandValue v) { answer->set_value(std::move(v)); });
    return std::make_pair(known, answer->get_future());
  };

  EXPECT_FALSE(f.dispatcher.running());
  EXPECT_FALSE(follow(1).first);

  f.hub.publish("deploy_log", R"("a line before the run")");
  std::promise<CommandValue> caller;
  f.dispatcher.dispatch("deploy", {{"host", "192.168.8.1:2222"}, {"password", "pw"}},
                        [&](CommandValue v) { caller.set_value(std::move(v)); });
  auto running = f.dispatcher.running();
  ASSERT_TRUE(running);
  EXPECT_EQ(running->id, 1u);
  EXPECT_EQ(running->command, "deploy");
  EXPECT_EQ(running->host, "192.168.8.1:2222");
  // The run's own events are numbered above what was published before it.
  EXPECT_EQ(running->events_before, 1u);
  auto [known, during] = follow(1);
  EXPECT_TRUE(known);
  EXPECT_FALSE(follow(2).first);

  gate.set_value();
  EXPECT_EQ(caller.get_future().get()->text, R"({"ok":true})");
  EXPECT_EQ(during.get()->text, R"({"ok":true})");
  // Asked for after its end, the last run still answers, at once.
  EXPECT_FALSE(f.dispatcher.running());
  EXPECT_EQ(follow(1).second.get()->text, R"({"ok":true})");

  // A second run replaces the first; its error text is what a follower gets.
  auto failed = f.call("deploy", {{"fail", true}, {"host", 7}});
  EXPECT_EQ(failed.error(), "deploy_failed_hard");
  EXPECT_FALSE(follow(1).first);
  EXPECT_EQ(follow(2).second.get().error(), "deploy_failed_hard");
}

TEST(EventHub, NumbersEventsAndResumesAfterTheLastSeen) {
  EventHub hub(3);
  EXPECT_FALSE(hub.publish("deploy_log", "\"before anyone listens\""));
  EXPECT_FALSE(hub.publish("deploy_log", "not json"));
  EXPECT_EQ(hub.last_seq(), 1u);

  std::string fresh;
  auto id = hub.subscribe(std::nullopt, [&](const std::string& f) { fresh += f; });
  EXPECT_EQ(fresh, "event: ready\nid: 1\ndata: 1\n\n");
  EXPECT_TRUE(hub.publish("deploy_log", "\"a\\nb\""));
  EXPECT_TRUE(hub.publish("deploy_log", "{\n\"message\": \"x\"\n}"));
  EXPECT_EQ(fresh.substr(fresh.find("id: 2")), "id: 2\ndata: {\"event\":\"deploy_log\",\"payload\":\"a\\nb\"}\n\n"
                                               "id: 3\ndata: {\"event\":\"deploy_log\",\"payload\":{\n"
                                               "data: \"message\": \"x\"\ndata: }}\n\n");
  hub.unsubscribe(id);
  hub.publish("deploy_log", "4");

  // Only the last three are kept.
  std::string resumed;
  hub.subscribe(1, [&](const std::string& f) { resumed += f; });
  EXPECT_EQ(resumed.find("id: 1\n"), std::string::npos);
  EXPECT_LT(resumed.find("id: 2\n"), resumed.find("id: 4\n"));
  EXPECT_NE(resumed.find("event: ready\nid: 4\n"), std::string::npos);
}

TEST(EventHub, HandsOutTheKeptPayloadsOfOneEventAfterANumber) {
  EventHub hub(4);
  hub.publish("deploy_log", R"("one")");
  hub.publish("other", R"("not a line")");
  hub.publish("deploy_log", "{\n\"message\": \"three\"\n}");
  EventHub::Backlog backlog = hub.kept_after(1, "deploy_log");
  EXPECT_EQ(backlog.payloads, std::vector<std::string>{"{\n\"message\": \"three\"\n}"});
  EXPECT_EQ(backlog.last_seq, 3u);
  // What the backlog no longer holds is gone: the payloads start later.
  hub.publish("deploy_log", R"("four")");
  hub.publish("deploy_log", R"("five")");
  backlog = hub.kept_after(0, "deploy_log");
  EXPECT_EQ(backlog.payloads, (std::vector<std::string>{"{\n\"message\": \"three\"\n}", R"("four")", R"("five")"}));
  EXPECT_EQ(backlog.last_seq, 5u);
  EXPECT_TRUE(hub.kept_after(5, "deploy_log").payloads.empty());
}

}  // namespace
}  // namespace vexa::desktop::app
