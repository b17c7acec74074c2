// Process layer tests with real child processes: this binary is the child
// program, and the entries below are what the children run.
#include "core/config/config.h"
#include "core/logging/logging.h"
#include "platform/child_entry.h"
#include "platform/process.h"
#include "platform/process_lock.h"
#include "platform/process_threads.h"
#include "platform/process_watchdog.h"
#include "test_support.h"
#include "transcoding/helpers.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <fstream>
#include <sstream>
#include <thread>
#include <tuple>

namespace fs = std::filesystem;
using nlohmann::json;
using namespace tsg::utils;

namespace {

// ---- Child entries ------------------------------------------------------

// Sends the messages of args["messages"], then echoes every message it gets
// as {"action": "echo", "reason": <its reason>, "payload": {"action", "payload"}},
// ignoring actions named "unknown_*", until "stop_agent".
void echo_agent(AgentContext& context) {
  // These go out before the first read, so a test can poll for them without sending anything
  // first.
  for (const auto& m : context.args.value("messages", json::array()))
    context.pipe->send(PipeMessage::from_json(m));
  if (context.args.value("report_config", false)) {
    // Without a config in the start data the token is reported as empty text instead of
    // dereferencing a null config.
    json payload = {{"auth_token", context.config ? context.config->auth_token : ""}};
    context.pipe->send(PipeMessage{"config", "", payload});
  }
  for (;;) {
    if (context.signal_handler->interrupted()) return;
    // The short poll bounds how long a signal goes unnoticed: interrupted() is looked at again
    // after at most 0.2 s of silence.
    if (!context.pipe->poll(0.2)) continue;
    PipeMessage message;
    try {
      message = context.pipe->recv();
    } catch (const PipeError&) {
      // A pipe that fails on reading ends the agent by a plain return, the same way as
      // "stop_agent", so the child does not linger without a parent to talk to.
      return;
    }
    if (message.action == "stop_agent") return;
    // rfind with position 0 is a prefix test. No answer is sent, so the next echo the parent reads
    // belongs to a later message.
    if (message.action.rfind("unknown_", 0) == 0) continue;
    // A message without a payload is echoed with a JSON null, so both keys are present in the
    // answer whatever was sent.
    json payload = {{"action", message.action}, {"payload", message.payload ? *message.payload : json()}};
    context.pipe->send(PipeMessage{"echo", message.reason, payload});
  }
}
// The bool gives the registration a place at namespace scope: it runs during static
// initialisation, before main, so that a child started from this same binary can find the entry by
// its name.
const bool echo_registered = register_agent_entry("proc_test.echo", echo_agent);

// Says "ready", then never reads its pipe; ends on a signal.
const bool deaf_registered = register_agent_entry("proc_test.deaf", [](AgentContext& context) {
  // Sent from inside the entry, when the signal handler already exists. A test that waits for it
  // can send SIGTERM and expect an orderly end.
  context.pipe->send(PipeMessage{"ready", "", std::nullopt});
  while (!context.signal_handler->sleep(0.1)) {
  }
});

// Sends "update_mounted_scan_directories" when it is agent_a, then echoes.
const bool forwarder_registered = register_agent_entry("proc_test.forwarder", [](AgentContext& context) {
  // The messages are put into args before echo_agent reads them. agent_b runs the same entry but
  // sends nothing of its own, so what it echoes can only have come from the supervisor.
  if (context.name == "agent_a")
    context.args["messages"] = json::array({{{"action", "update_mounted_scan_directories"},
                                             {"reason", "Update mounted scan directories"},
                                             {"payload", {{"mounted_scan_directories", {"/mnt/a", "/mnt/b"}}}}}});
  echo_agent(context);
});

void redirect_stderr(const json& start_data) {
  // Without a path the child keeps the stderr it was started with.
  if (auto path = start_data.value("stderr_path", std::string()); !path.empty()) {
    // Close-on-exec applies to this descriptor, not to the copy that dup2 makes at STDERR_FILENO,
    // so stderr stays usable for programs started later.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd >= 0) {
      ::dup2(fd, STDERR_FILENO);
      ::close(fd);
    }
  }
}

// Takes the pid lock "main" in start_data["folder"]; then holds it until
// killed, or ends at once with "release": true.
const bool lock_registered = register_child_entry("proc_test.lock_main", [](const json& start_data) {
  // The redirection has to come first: a refused lock is reported on stderr and ends the process
  // inside lock_unix_process, with no later chance to catch the text.
  redirect_stderr(start_data);
  lock_unix_process(start_data.at("folder").get<std::string>(), "main");
  if (start_data.value("release", false)) return 0;
  for (;;) ::pause();
});

// Installs a SignalHandler, sends itself SIGTERM twice and reports.
const bool signals_registered = register_child_entry("proc_test.signals", [](const json& start_data) {
  redirect_stderr(start_data);
  int calls = 0;
  // The handler is made before the first signal; without it SIGTERM would end the process by
  // default and no result would be written.
  SignalHandler handler("sigtest", [&calls] { ++calls; });
  bool before = handler.interrupted();
  ::kill(::getpid(), SIGTERM);
  // Read straight after kill(): POSIX delivers an unblocked signal sent to oneself before kill()
  // returns, provided no other thread could take it.
  bool first = handler.interrupted();
  ::kill(::getpid(), SIGTERM);
  bool second = handler.interrupted();
  // The result travels by file because this entry has no pipe. The temporary stream is closed at
  // the end of the statement, ahead of the exit.
  std::ofstream(start_data.at("result_path").get<std::string>())
      << json{{"before", before}, {"first", first}, {"second", second}, {"calls", calls},
              {"executed", handler.terminate_callback_executed()}}.dump();
  return 0;
});

// A stand-in, and an entry that replaces one whatever the order.
const bool stand_in_registered = register_default_agent_entry("proc_test.stand_in", run_stand_in_agent);
// Registers default, real, default under one name. The real agent must win over the default that
// came before it and over the one that comes after; its exit code 7 is what
// RealEntryReplacesStandInByName looks for.
const bool replaceable_registered = [] {
  register_default_agent_entry("proc_test.replaceable", run_stand_in_agent);
  register_agent_entry("proc_test.replaceable", [](AgentContext&) { throw ProcessExit(7); });
  return register_default_agent_entry("proc_test.replaceable", run_stand_in_agent);  // a late stand-in loses
}();

// Ends with the code of start_data["code"].
const bool exit_registered =
    register_child_entry("proc_test.exit", [](const json& start_data) { return start_data.value("code", 0); });

// Runs until a signal (at most a minute).
const bool sleeper_registered = register_child_entry("proc_test.sleeper", [](const json&) {
  SignalHandler handler("sleeper");
  for (int i = 0; i < 600 && !handler.sleep(0.1); ++i) {
  }
  return 0;
});

// Starts a long program through a transcoder pipeline, as a job child runs
// ffmpeg, writes its pid to start_data["pid_path"], then waits to be killed.
const bool job_program_registered = register_child_entry("proc_test.job_program", [](const json& start_data) -> int {
  // Two minutes is longer than the test waits for anything, so the program can't end by itself and
  // be mistaken for one that was killed.
  tsg::transcoding::Pipeline program = tsg::transcoding::construct_pipeline({"sleep", "120"});
  {
    // Written under another name and then renamed, because the test waits for the final path to
    // appear: once it is there, the pid in it is whole. The inner scope closes the stream before
    // the rename, so the digits have left the buffer.
    std::ofstream out(start_data.at("pid_path").get<std::string>() + ".tmp");
    out << program.last_pid();
  }
  fs::rename(start_data.at("pid_path").get<std::string>() + ".tmp", start_data.at("pid_path").get<std::string>());
  // The function is not left, so the destructor of `program` does not run here. Whatever ends the
  // program in the test is therefore not this child's own clean-up.
  for (;;) ::pause();
});

// Waits until thread `tid` of this process is gone from /proc (its exit,
// parent-death signals included, is complete then).
void wait_until_task_gone(pid_t tid) {
  const fs::path task = fmt::format("/proc/self/task/{}", tid);
  // Bounded at 2000 times 5 ms, about ten seconds, so a task that stays cannot hang the run.
  for (int i = 0; i < 2000 && fs::exists(task); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

// Says "hello", then answers every message with "pong"; once its pipe is
// closed it goes on until a signal (at most a minute in all).
const bool pinger_registered = register_agent_entry("proc_test.pinger", [](AgentContext& context) {
  context.pipe->send(PipeMessage{"hello", "", std::nullopt});
  bool open = true;
  for (int i = 0; i < 600 && !context.signal_handler->interrupted(); ++i) {
    // A closed pipe does not end the pinger. If it did, a test that kills its parent could not
    // tell the effect of the parent-death signal from that of the pipe closing.
    if (!open) {
      context.signal_handler->sleep(0.1);
      continue;
    }
    try {
      if (context.pipe->poll(0.1)) context.pipe->send(PipeMessage{"pong", context.pipe->recv().reason, std::nullopt});
    } catch (const PipeError&) {
      open = false;
    }
  }
});

// A daemon pinger that has said "hello" (its start is complete), and the
// parent's end of its pipe.
std::pair<std::shared_ptr<CustomProcess>, std::unique_ptr<PipeConnection>> start_pinger(const std::string& name) {
  // child_end belongs to this function and leaves scope on return, after start() has handed its
  // descriptor on; the caller is left with the parent's end alone.
  auto [parent_end, child_end] = PipeConnection::create_pair();
  auto process = CustomProcess::create("proc_test.pinger", json::object(), name);
  process->set_daemon(true);
  process->inherit_fd("pipe_fd", child_end.fd());
  process->start();
  auto pipe = std::make_unique<PipeConnection>(std::move(parent_end));
  // The "hello" is taken off the pipe here, so the first message a caller reads is the answer to
  // its own ping.
  if (pipe->poll(30)) pipe->recv();
  return {process, std::move(pipe)};
}

// True when the pinger answers.
bool answers(PipeConnection& pipe) {
  // Silence for 30 s, another action and a broken pipe all count as no answer; the exception is
  // kept inside so that a caller in an EXPECT sees a plain false.
  try {
    pipe.send(PipeMessage{"ping", "", std::nullopt});
    return pipe.poll(30) && pipe.recv().action == "pong";
  } catch (const PipeError&) {
    return false;
  }
}

// Starts a daemon pinger from a thread that then ends, reports its pid and
// whether it still answers ("started"), and runs until a signal.
const bool thread_spawner_registered = register_agent_entry("proc_test.thread_spawner", [](AgentContext& context) {
  // Declared outside the thread, since both must outlive it: the process object and the pipe are
  // used after the thread has ended.
  std::shared_ptr<CustomProcess> grandchild;
  std::unique_ptr<PipeConnection> pipe;
  pid_t tid = 0;
  std::thread([&] {
    tid = ::gettid();
    std::tie(grandchild, pipe) = start_pinger("grandchild");
  }).join();
  // join() can return while the kernel is still finishing the thread's exit. Linux sends the
  // parent-death signal when the thread that created the child ends, so asking the pinger earlier
  // could get an answer just before a wrongly tied signal arrives.
  wait_until_task_gone(tid);
  const bool answered = answers(*pipe);
  context.pipe->send(PipeMessage{"started", "", json{{"pid", grandchild->pid()}, {"answered", answered}}});
  while (!context.signal_handler->sleep(0.1)) {
  }
});

// Starts an outside program and a child of its own, reports both pids and
// its pipe's descriptor number ("started"), and ends on "stop_agent".
const bool fd_parent_registered = register_agent_entry("proc_test.fd_parent", [](AgentContext& context) {
  Subprocess::Options options;
  options.capture_stdout = false;
  Subprocess outside({"sleep", "60"}, options);
  auto own = start_daemon_process("proc_test.sleeper", json::object(), "own_child");
  // Descriptor numbers mean something only inside this process, so the child reports its own; the
  // test looks them up under /proc for this pid.
  context.pipe->send(PipeMessage{"started", "",
                                 json{{"outside", outside.pid()}, {"own", own->pid()}, {"pipe_fd", context.pipe->fd()},
                                      {"log_queue_fd", context.log_queue_fd}}});
  while (!context.signal_handler->interrupted()) {
    if (!context.pipe->poll(0.2)) continue;
    try {
      if (context.pipe->recv().action == "stop_agent") break;
    } catch (const PipeError&) {
      break;
    }
  }
  // Killed and then joined, so that the child's own child is gone and reaped before the entry
  // returns.
  own->kill();
  own->join();
});

// ---- Helpers ------------------------------------------------------------

tsg::Config process_test_config(const std::string& auth_token = "test-token") {
  // The token is the one setting that varies: SecretsTravelOnlyInStartData passes a distinctive
  // text that it can then search for.
  return tsg::Config("", {{"tarnel_url", "http://127.0.0.1:9"},
                          {"app_id", "app"},
                          {"auth_token", auth_token},
                          {"storage_id", "storage"},
                          {"single_instance", false}});
}


using CaptureSink = tsg::testing::CaptureSink;
using tsg::testing::read_file;

// Fixture for tests that start real children. Each test gets its own folder, a pid folder inside
// it and a sink that captures log lines. Children given to track() are killed and joined at the
// end, so a failed ASSERT in mid-test leaves none of them running.
class ProcessLayer : public ::testing::Test {
 protected:
  void SetUp() override {
    // The pid separates test runs at the same time, the counter separates tests within one run.
    dir_ = fs::temp_directory_path() / fmt::format("proc_test_{}_{}", ::getpid(), counter_++);
    fs::create_directories(dir_);
    // Kept so that TearDown puts back whatever override was set before, rather than clearing it.
    saved_pid_folder_ = pid_folder_override();
    set_pid_folder_override((dir_ / "run").string());
    sink_ = std::make_shared<CaptureSink>();
    tsg::logging::add_sink(sink_);
  }
  void TearDown() override {
    tsg::logging::remove_sink(sink_);
    // Children go before the folder does, since they may still hold files in it. join() follows
    // for those that had ended already too, so that they are reaped.
    for (auto& p : started_) {
      if (p->is_alive()) p->kill();
      p->join();
    }
    set_pid_folder_override(saved_pid_folder_);
    fs::remove_all(dir_);
  }
  // Hands the same pointer back, so a call that starts a process can be wrapped in place.
  std::shared_ptr<CustomProcess> track(std::shared_ptr<CustomProcess> p) {
    started_.push_back(p);
    return p;
  }
  // Starts `target` with a pipe; returns the process and the parent's end.
  std::pair<std::shared_ptr<CustomProcess>, std::unique_ptr<PipeConnection>> start_with_pipe(
      const std::string& target, json start_data, const std::string& name = "custom") {
    auto [parent_end, child_end] = PipeConnection::create_pair();
    auto process = CustomProcess::create(target, std::move(start_data), name);
    // The descriptor has to be registered before start(), which is when the child gets what it
    // inherits.
    process->inherit_fd("pipe_fd", child_end.fd());
    process->start();
    track(process);
    return {process, std::make_unique<PipeConnection>(std::move(parent_end))};
  }
  static PipeMessage expect_message(PipeConnection& pipe) {
    // EXPECT and not ASSERT, because gtest's ASSERT macros return without a value and this
    // function has to return a message.
    EXPECT_TRUE(pipe.poll(20)) << "no message within the limit";
    return pipe.recv();
  }

  fs::path dir_;
  std::string saved_pid_folder_;
  std::shared_ptr<CaptureSink> sink_;
  std::vector<std::shared_ptr<CustomProcess>> started_;
  static inline int counter_ = 0;
};

// ---- Pipe protocol ------------------------------------------------------

TEST_F(ProcessLayer, MessagesArriveInOrderBothWays) {
  json messages = json::array();
  for (int i = 0; i < 20; ++i) messages.push_back({{"action", "hello"}, {"reason", std::to_string(i)}});
  auto [process, pipe] = start_with_pipe("proc_test.echo", {{"args", {{"messages", messages}}}});
  for (int i = 0; i < 20; ++i) {
    auto m = expect_message(*pipe);
    EXPECT_EQ(m.action, "hello");
    EXPECT_EQ(m.reason, std::to_string(i));
  }
  // All fifty go out before the first answer is read, so messages queue up in both directions; a
  // reordering or a loss would show as a reason that differs from the loop counter.
  for (int i = 0; i < 50; ++i) pipe->send(PipeMessage{"ping", std::to_string(i), json{{"n", i}}});
  for (int i = 0; i < 50; ++i) {
    auto m = expect_message(*pipe);
    // ASSERT, so that the payload is not dereferenced when a different message has come.
    ASSERT_EQ(m.action, "echo");
    EXPECT_EQ(m.reason, std::to_string(i));
    EXPECT_EQ(m.payload->at("payload").at("n"), i);
  }
  // json(nullptr) is a payload that is present and null, unlike std::nullopt, which means no
  // payload at all.
  pipe->send(PipeMessage{"stop_agent", "", json(nullptr)});
  ASSERT_TRUE(process->join(30));
  EXPECT_EQ(process->exitcode(), 0);
}

TEST_F(ProcessLayer, UnknownActionIgnoredOnBothSides) {
  // Agent side: the unknown message is read and dropped; the next one is answered.
  auto [process, pipe] = start_with_pipe(
      "proc_test.echo", {{"args", {{"messages", json::array({{{"action", "unknown_from_agent"}, {"reason", "x"}}})}}}});
  ProcessTable table;
  // The name equals the default name in start_with_pipe, so the table row and the children map
  // speak of the same agent.
  table.emplace_back("custom", "proc_test.echo", false);
  std::map<std::string, std::shared_ptr<CustomProcess>> children = {{"custom", process}};
  int restarts = 0;
  ASSERT_TRUE(pipe->poll(20));
  // Supervisor side: the unknown message changes nothing and asks for no stop.
  EXPECT_FALSE(handle_child_process_request(*pipe, children, [&] { return ++restarts > 0; }, table,
                                            tsg::logging::get_logger("proc_test")));
  // Had the unknown action been taken for a restart, the callback would have raised this count.
  EXPECT_EQ(restarts, 0);
  EXPECT_FALSE(pipe->poll(0));
  pipe->send(PipeMessage{"unknown_action", "", std::nullopt});
  pipe->send(PipeMessage{"ping", "after", std::nullopt});
  auto m = expect_message(*pipe);
  EXPECT_EQ(m.action, "echo");
  // Two messages were sent and this is the first answer. That it is for "ping" shows that the
  // unknown one was passed over without an echo.
  EXPECT_EQ(m.payload->at("action"), "ping");
  EXPECT_TRUE(process->is_alive());
}

TEST_F(ProcessLayer, SupervisorRequestsStopAndRestart) {
  struct Case {
    std::string action;
    bool restart_succeeds;
    bool expect_stop;
    int expect_restarts;
    std::string log_line;
  };
  // A restart asks for a stop exactly when it fails: in the third row the callback returns false
  // and the handler returns true, while in the second the restart succeeds and supervision goes
  // on. "stop_agent" asks for a stop without calling the callback.
  const std::vector<Case> cases = {
      {"stop_agent", true, true, 0, "Stop the application. Reason: why"},
      {"restart_application", true, false, 1, "Restart the application. Reason: why"},
      {"restart_application", false, true, 1, "Restart the application. Reason: why"},
  };
  for (const auto& c : cases) {
    auto [process, pipe] = start_with_pipe(
        "proc_test.echo", {{"args", {{"messages", json::array({{{"action", c.action}, {"reason", "why"}}})}}}});
    ProcessTable table;
    // Table and children stay empty: stop and restart are decided from the message and the
    // callback, with no agent looked up.
    std::map<std::string, std::shared_ptr<CustomProcess>> children;
    int restarts = 0;
    ASSERT_TRUE(pipe->poll(20));
    bool stop = handle_child_process_request(
        *pipe, children, [&] { ++restarts; return c.restart_succeeds; }, table, tsg::logging::get_logger("proc_test"));
    EXPECT_EQ(stop, c.expect_stop) << c.action;
    EXPECT_EQ(restarts, c.expect_restarts) << c.action;
    EXPECT_TRUE(sink_->contains(c.log_line)) << c.log_line;
    // The handler returns a decision and leaves the sender running, so the child has to be ended
    // here.
    pipe->send(PipeMessage{"stop_agent", "", json(nullptr)});
    ASSERT_TRUE(process->join(30));
  }
}

TEST_F(ProcessLayer, MountedScanDirectoriesForwardedToEveryAgentSenderIncluded) {
  ProcessTable table;
  table.emplace_back("agent_a", "proc_test.forwarder", false);
  table.emplace_back("agent_b", "proc_test.forwarder", false);
  auto config = process_test_config();
  std::map<std::string, std::shared_ptr<CustomProcess>> children;
  // run() starts the child and leaves the parent's end of the pipe in row.pipe_conn, which the
  // table keeps; the map holds the process under the same name, as the handler expects.
  for (auto& row : table) children[row.name] = track(row.run(config, json::object()));
  auto& a = *find_process(table, "agent_a");
  ASSERT_TRUE(a.pipe_conn->poll(20));
  EXPECT_FALSE(handle_child_process_request(*a.pipe_conn, children, [] { return true; }, table,
                                            tsg::logging::get_logger("proc_test")));
  for (auto& row : table) {
    // The echo proves arrival in the agent itself, not just a successful send. agent_a answers as
    // well, although the request came from it.
    auto m = expect_message(*row.pipe_conn);
    ASSERT_EQ(m.action, "echo") << row.name;
    EXPECT_EQ(m.reason, "Update mounted scan directories") << row.name;
    EXPECT_EQ(m.payload->at("action"), "update_mounted_scan_directories");
    EXPECT_EQ(m.payload->at("payload"), json({{"mounted_scan_directories", {"/mnt/a", "/mnt/b"}}}));
    EXPECT_TRUE(sink_->contains(fmt::format("{}:{}:forwarding requested action. Reason: Update mounted scan directories",
                                            row.name, children[row.name]->pid())));
  }
  for (auto& row : table) row.stop_process(children[row.name].get(), tsg::logging::get_logger("proc_test"));
  for (auto& [name, p] : children) {
    ASSERT_TRUE(p->join(30));
    // Code 0 tells an orderly stop from a kill, which would give a negative code.
    EXPECT_EQ(p->exitcode(), 0) << name;
  }
}

TEST_F(ProcessLayer, FullPipeFailsSendWithoutBlockingAndTerminatesAgent) {
  StorageGatewayProcess row("deaf", "proc_test.deaf", false);
  auto process = track(row.run(process_test_config(), json::object()));
  ASSERT_EQ(expect_message(*row.pipe_conn).action, "ready");  // its signal handler is in place
  bool failed = false;
  // Large reasons fill the pipe after few sends. The loop's limit, 100000 times 4 KiB or about 400
  // MB, ends the test with a failure if sends never report a full pipe.
  std::string big(4096, 'x');
  for (int i = 0; i < 100000 && !failed; ++i) {
    try {
      row.pipe_conn->send(PipeMessage{"request_jobs", big, std::nullopt});
    } catch (const PipeError& e) {
      // The deaf agent reads nothing, so a send that blocked would hang here; the error has to
      // come back at once instead.
      failed = true;
      EXPECT_STREQ(e.what(), "pipe is full");
    }
  }
  ASSERT_TRUE(failed);
  // The pipe is still full, so this send fails too. request_action then logs the text it was given
  // and terminates the agent, which no longer takes its messages.
  row.request_action("request_jobs", process.get(), tsg::logging::get_logger("proc_test"), "could not send", "r");
  EXPECT_TRUE(sink_->contains("could not send"));
  ASSERT_TRUE(process->join(30));  // SIGTERM: the agent's handler ends it in order
  EXPECT_EQ(process->exitcode(), 0);
  // A send to a dead agent is skipped.
  row.request_action("request_jobs", process.get(), tsg::logging::get_logger("proc_test"), "skipped send", "r");
  EXPECT_FALSE(sink_->contains("skipped send"));
}

TEST_F(ProcessLayer, SecretsTravelOnlyInStartData) {
  const std::string token = "very-secret-token-4711";
  StorageGatewayProcess row("echo", "proc_test.echo", false);
  auto config = process_test_config(token);
  // Built by hand rather than with row.run(), to put report_config among the args beside the
  // config.
  auto process = CustomProcess::create(row.target, {{"config", config.to_json()}, {"args", {{"report_config", true}}}},
                                       row.name);
  auto [parent_end, child_end] = PipeConnection::create_pair();
  process->inherit_fd("pipe_fd", child_end.fd());
  process->start();
  track(process);
  child_end.close();
  auto m = expect_message(parent_end);
  ASSERT_EQ(m.action, "config");
  // Checked first that the token did reach the child; without that, its absence from the files
  // below would prove nothing.
  EXPECT_EQ(m.payload->at("auth_token"), token);
  for (const char* file : {"cmdline", "environ"}) {
    auto text = read_file(fmt::format("/proc/{}/{}", process->pid(), file));
    // A missing or unreadable file reads as empty text, in which no token is found either, so
    // emptiness must fail by itself.
    EXPECT_FALSE(text.empty());
    EXPECT_EQ(text.find(token), std::string::npos) << file;
  }
  parent_end.send(PipeMessage{"stop_agent", "", json(nullptr)});
  ASSERT_TRUE(process->join(30));
}

TEST_F(ProcessLayer, ChildEntryExitCodesAndRegistry) {
  // The entry's return value becomes the exit code, and a target that nobody registered ends the
  // child with code 2.
  const std::vector<std::pair<std::string, int>> cases = {{"proc_test.exit", 0}, {"proc_test.exit", 3},
                                                          {"no_such_entry", 2}};
  for (const auto& [target, code] : cases) {
    auto process = track(start_process(target, {{"code", code}}));
    ASSERT_TRUE(process->join(30));
    EXPECT_EQ(process->exitcode(), code) << target;
  }
  // The children just joined have ended, so after the refresh none of them may still be listed as
  // live.
  refresh_live_sub_processes_handlers();
  for (const auto& [process, owner] : live_sub_processes()) EXPECT_TRUE(process->is_alive());
}

// ---- Descriptors and parent death ----------------------------------------

// Descriptor number -> what it points at ("socket:[123]", a path, ...).
std::map<int, std::string> descriptors_of(pid_t pid) {
  std::map<int, std::string> out;
  for (const auto& entry : fs::directory_iterator(fmt::format("/proc/{}/fd", pid))) {
    // A descriptor can be closed between the listing and the reading of its link; the error code
    // lets such an entry be skipped instead of throwing.
    std::error_code ec;
    auto target = fs::read_symlink(entry.path(), ec);
    if (!ec) out[std::stoi(entry.path().filename().string())] = target.string();
  }
  return out;
}

bool process_gone(pid_t pid) {
  auto stat = read_file(fmt::format("/proc/{}/stat", pid));
  if (stat.empty()) return true;
  // The program name stands in brackets and may itself hold spaces or brackets, so the last ')' is
  // the safe mark. In "123 (sh) Z 1" it is at index 7 and the state letter at 9. A zombie (Z)
  // counts as gone: it has ended and merely waits to be reaped.
  auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

TEST_F(ProcessLayer, DescriptorsReachOnlyTheProcessesTheyAreHandedTo) {
  // A descriptor this process opened without close-on-exec must not reach a child either.
  const fs::path stray_path = dir_ / "stray.txt";
  int stray = ::open(stray_path.c_str(), O_WRONLY | O_CREAT, 0600);
  ASSERT_GE(stray, 0);
  auto [queue_end, queue_other] = PipeConnection::create_pair();
  auto [parent_end, child_end] = PipeConnection::create_pair();
  auto process = CustomProcess::create("proc_test.fd_parent", json::object(), "fd_parent");
  process->inherit_fd("pipe_fd", child_end.fd());
  process->inherit_fd("log_queue_fd", queue_other.fd());
  process->start();
  track(process);
  ::close(stray);
  child_end.close();
  auto m = expect_message(parent_end);
  ASSERT_EQ(m.action, "started");
  const auto& info = *m.payload;

  // Taken while the child is still waiting for "stop_agent"; once it ends, its descriptors vanish
  // from /proc.
  auto child_fds = descriptors_of(process->pid());
  // Links are compared instead of numbers. The same socket shows the same "socket:[inode]" in
  // whichever process holds it, whereas a number can stand for unrelated things in two processes.
  const std::string pipe_link = child_fds.at(info.at("pipe_fd").get<int>());
  const std::string queue_link = child_fds.at(info.at("log_queue_fd").get<int>());
  for (const auto& [fd, link] : child_fds) EXPECT_NE(link, stray_path.string()) << "child fd " << fd;

  // The outside program: standard streams only.
  auto outside_fds = descriptors_of(info.at("outside").get<pid_t>());
  std::vector<int> numbers;
  std::string listing;
  for (const auto& [fd, link] : outside_fds) {
    // The map is sorted by number, so the result can be compared as a whole: an extra descriptor
    // fails the test just as a missing standard stream does.
    numbers.push_back(fd);
    listing += fmt::format(" {}={}", fd, link);
  }
  EXPECT_EQ(numbers, (std::vector<int>{0, 1, 2})) << listing;
  // The child's own child: none of what its parent was handed.
  for (const auto& [fd, link] : descriptors_of(info.at("own").get<pid_t>())) {
    // The grandchild may well use the same number for something of its own, so it is the link that
    // must differ.
    EXPECT_NE(link, pipe_link) << "grandchild fd " << fd;
    EXPECT_NE(link, queue_link) << "grandchild fd " << fd;
    EXPECT_NE(link, stray_path.string()) << "grandchild fd " << fd;
  }
  parent_end.send(PipeMessage{"stop_agent", "", json(nullptr)});
  ASSERT_TRUE(process->join(30));
  EXPECT_EQ(process->exitcode(), 0);
}

TEST_F(ProcessLayer, DaemonChildFromAnEndedThreadLivesUntilItsParentProcessEnds) {
  // Started here from a thread that ends: it still answers.
  std::shared_ptr<CustomProcess> process;
  std::unique_ptr<PipeConnection> pipe;
  pid_t tid = 0;
  std::thread([&] {
    tid = ::gettid();
    std::tie(process, pipe) = start_pinger("from_thread");
  }).join();
  track(process);
  // Waits for the thread's exit to be complete, as a parent-death signal tied to that thread would
  // be sent by then. An answer after this point shows that the child depends on the process, not
  // on the thread that started it.
  wait_until_task_gone(tid);
  EXPECT_TRUE(answers(*pipe));
  EXPECT_TRUE(process->is_alive());

  // Started by a child from a thread that ended: it lives while that child
  // lives and ends when that child is killed.
  auto [spawner, spawner_pipe] = start_with_pipe("proc_test.thread_spawner", json::object(), "spawner");
  auto started = expect_message(*spawner_pipe);
  ASSERT_EQ(started.action, "started");
  const pid_t grandchild = started.payload->at("pid").get<pid_t>();
  EXPECT_TRUE(started.payload->at("answered").get<bool>());
  spawner->kill();
  ASSERT_TRUE(spawner->join(30));
  // Waits at most 3000 times 10 ms, 30 s, which is less than the minute after which a pinger ends
  // by itself. A pinger whose parent-death signal failed would thus still be there when the check
  // is made.
  for (int i = 0; i < 3000 && !process_gone(grandchild); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(process_gone(grandchild));
  // After a failed check the process is ended here, so that it does not outlive the test.
  if (!process_gone(grandchild)) ::kill(grandchild, SIGKILL);
}

// The process group id of `pid` (field 5 of its stat line); 0 when unknown.
pid_t process_group_of(pid_t pid) {
  auto stat = read_file(fmt::format("/proc/{}/stat", pid));
  auto close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  // Reading starts behind ") ": from "123 (sh) S 1 120" the remainder is "S 1 120", giving state
  // S, parent 1 and group 120.
  std::istringstream fields(stat.substr(close + 2));
  std::string state;
  pid_t ppid = 0, group = 0;
  fields >> state >> ppid >> group;
  return group;
}

TEST_F(ProcessLayer, ProgramsOfAChildThatLeadsItsGroupEndWhenTheChildIsKilled) {
  auto process = CustomProcess::create("proc_test.job_program", {{"pid_path", (dir_ / "program.pid").string()}},
                                       "job");
  process->set_daemon(true);
  // Set before start(), so that the child already leads its group when it launches its program,
  // which then inherits the group.
  process->set_own_process_group(true);
  process->start();
  track(process);
  for (int i = 0; i < 3000 && !fs::exists(dir_ / "program.pid"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // Stays 0 if the file never appeared, and the ASSERT then stops the test. That matters for the
  // kill() at the end: a pid of 0 there would signal this process's own group.
  pid_t program = 0;
  std::ifstream(dir_ / "program.pid") >> program;
  ASSERT_GT(program, 0);
  EXPECT_EQ(process->process_group(), process->pid());
  EXPECT_EQ(process_group_of(program), process->pid());

  // A SIGKILL of the child alone (as from outside): its program goes with
  // the reap, and nothing is left in the group.
  ::kill(process->pid(), SIGKILL);
  ASSERT_TRUE(process->join(30));
  for (int i = 0; i < 3000 && !process_gone(program); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(process_gone(program));
  std::vector<pid_t> left;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    // The other entries of /proc are not processes, and stoi would throw on their names.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = std::stoi(name);
    // A zombie still carries its group id, so members that have ended but are not yet reaped are
    // left out.
    if (process_group_of(pid) == process->pid() && !process_gone(pid)) left.push_back(pid);
  }
  EXPECT_TRUE(left.empty()) << left.size() << " process(es) left in the group";
  if (!process_gone(program)) ::kill(program, SIGKILL);
}

// ---- Process table ------------------------------------------------------

TEST_F(ProcessLayer, TableRowsAndStartConditions) {
  // Name and daemon flag in table order. The order matters further down: the first ten start under
  // all the settings tried, the last three depend on a condition.
  const std::vector<std::pair<std::string, bool>> expected = {
      {"scanner", true},           {"scanner_ingest_worker", false}, {"scanner_missing_files_worker", true},
      {"file_monitor", false},     {"file_worker", false},           {"transcode_worker", false},
      {"transcode_status_updater", false}, {"file_set_deleter", true}, {"file_set_downloader", true},
      {"file_set_uploader", false}, {"file_server", false},           {"checkpointer", false},
      {"priority_scanner", false}};
  auto table = make_storage_gateway_processes();
  // ASSERT, because the loop below indexes both lists with one counter.
  ASSERT_EQ(table.size(), expected.size());
  for (size_t i = 0; i < table.size(); ++i) {
    EXPECT_EQ(table[i].name, expected[i].first);
    EXPECT_EQ(table[i].daemon, expected[i].second) << table[i].name;
    // Ties the table to the registry: a row whose target has no entry would give a child that ends
    // with code 2.
    EXPECT_NE(find_child_entry(table[i].target), nullptr) << table[i].target;
  }
  auto cloud = make_transcode_worker_processes();
  ASSERT_EQ(cloud.size(), 1u);
  EXPECT_EQ(cloud[0].name, "transcode_worker");
  EXPECT_FALSE(cloud[0].daemon);
  EXPECT_NE(find_child_entry(cloud[0].target), nullptr);

  struct Case {
    json settings;
    std::string journal_mode;
    std::vector<std::string> extra;
  };
  // An empty address or list counts as not set. file_server needs a storage_addr, checkpointer
  // goes with the journal mode "wal" and priority_scanner with a non-empty prio_dirs, so the last
  // case starts two extra rows at once.
  const std::vector<Case> cases = {
      {json::object(), "delete", {}},
      {{{"storage_addr", ""}, {"prio_dirs", json::array()}}, "truncate", {}},
      {{{"storage_addr", "10.0.0.1"}}, "delete", {"file_server"}},
      {{{"prio_dirs", {"a"}}}, "wal", {"checkpointer", "priority_scanner"}},
  };
  for (const auto& c : cases) {
    // The table is shared by the cases, so a row must also be switched off again: file_server
    // starts in the third case and has to be missing from the fourth.
    std::vector<std::string> started, optional;
    for (auto& row : table)
      if (row.update_start_proc(c.settings, c.journal_mode)) started.push_back(row.name);
    std::vector<std::string> want;
    for (size_t i = 0; i < 10; ++i) want.push_back(expected[i].first);
    for (const auto& name : c.extra) want.push_back(name);
    EXPECT_EQ(started, want) << c.settings.dump();
  }
}

TEST_F(ProcessLayer, StandInAgentAnswersItsPipeUntilStopAgent) {
  ProcessTable table;
  // "proc_test.stand_in" was registered with run_stand_in_agent, so this exercises the real
  // function and not a copy made for the test.
  for (const char* name : {"first", "second", "third"}) table.emplace_back(name, "proc_test.stand_in", false);
  auto config = process_test_config();
  std::map<std::string, std::shared_ptr<CustomProcess>> children;
  for (auto& row : table) children[row.name] = track(row.run(config, json::object()));
  for (auto& row : table) {
    // Messages it does not act on leave it running; stop_agent ends it.
    row.request_action("request_jobs", children[row.name].get(), tsg::logging::get_logger("proc_test"), "failed",
                       "received tarnel event");
    row.stop_process(children[row.name].get(), tsg::logging::get_logger("proc_test"));
  }
  for (auto& [name, p] : children) {
    ASSERT_TRUE(p->join(30)) << name;
    EXPECT_EQ(p->exitcode(), 0) << name;
  }
  // "failed" is the text request_action logs when a send goes wrong; its absence means that no
  // request was lost on the way.
  EXPECT_FALSE(sink_->contains("failed"));
}

TEST_F(ProcessLayer, RealEntryReplacesStandInByName) {
  StorageGatewayProcess row("replaced", "proc_test.replaceable", false);
  auto process = track(row.run(process_test_config(), json::object()));
  // The default agent would go on until "stop_agent", which is not sent here, so join() succeeding
  // already points to the real entry.
  ASSERT_TRUE(process->join(30));
  EXPECT_EQ(process->exitcode(), 7);
}

// ---- Pid lock -----------------------------------------------------------

TEST_F(ProcessLayer, PidLockSecondHolderEndsWithCodeOne) {
  const std::string folder = (dir_ / "var/run").string();
  auto first = track(start_process("proc_test.lock_main", {{"folder", folder}}, "first"));
  const fs::path pid_file = fs::path(folder) / "main.pid";
  // Waits for the pid as content, not just for the file, which may exist for a moment before the
  // pid is in it. Until then the lock can't be counted as taken, and "second" could win the race.
  for (int i = 0; i < 2000 && read_file(pid_file) != std::to_string(first->pid()); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(read_file(pid_file), std::to_string(first->pid()));

  const fs::path err = dir_ / "second.err";
  auto second = track(start_process("proc_test.lock_main", {{"folder", folder}, {"stderr_path", err.string()}}, "second"));
  ASSERT_TRUE(second->join(30));
  EXPECT_EQ(second->exitcode(), 1);
  // The refusal names the pid of the holder, which the second process can know only from the pid
  // file.
  EXPECT_NE(read_file(err).find(fmt::format("Process main already running: {}", first->pid())), std::string::npos)
      << read_file(err);

  // The lock goes with its holder.
  first->kill();
  ASSERT_TRUE(first->join(30));
  // With "release" the entry returns 0 as soon as lock_unix_process lets it through, so the code
  // tells success from the 1 that "second" ended with.
  auto third = track(start_process("proc_test.lock_main", {{"folder", folder}, {"release", true}}, "third"));
  ASSERT_TRUE(third->join(30));
  EXPECT_EQ(third->exitcode(), 0);
}

TEST_F(ProcessLayer, PidFallbackUnderTempIsPrivate) {
  const std::string folder = "/var/tarnel/tarnel_storage_gateway/run";
  const fs::path tmp = dir_ / "tmp";
  fs::create_directories(tmp);
  // The absolute folder is rebuilt below the temp folder without its leading slash; joining it as
  // it stands with fs::path's operator/ would drop the temp part.
  const fs::path fallback = pid_fallback_folder(folder, tmp.string());
  EXPECT_EQ(fallback, tmp / "var/tarnel/tarnel_storage_gateway/run");

  // Fresh: owner-only folders, the lock taken, our pid written.
  auto result = try_lock_pid_file_in_fallback(folder, "init", tmp.string());
  ASSERT_TRUE(result.locked);
  EXPECT_EQ(read_file(result.path), std::to_string(::getpid()));
  struct stat st {};
  ASSERT_EQ(::stat(fallback.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // The first level is checked as well as the last: a parent that others may write to would let
  // them swap the folders below it. The mask 0777 cuts off the file-type bits.
  ASSERT_EQ(::stat((tmp / "var").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // The same name again (another open of the file): held.
  auto again = try_lock_pid_file_in_fallback(folder, "init", tmp.string());
  EXPECT_FALSE(again.locked);
  // A failed try reports what the pid file holds, here the pid of this very process. The lock has
  // to hold between two opens in one process as well.
  EXPECT_EQ(again.holder, std::to_string(::getpid()));

  // A planted link is not followed; the file it names stays as it was.
  const fs::path victim = dir_ / "victim.txt";
  std::ofstream(victim) << "keep me";
  // Placed exactly where the lock file for "scanner" would go, in the fallback folder the earlier
  // call has made.
  fs::create_symlink(victim, fallback / "scanner.pid");
  EXPECT_THROW(try_lock_pid_file_in_fallback(folder, "scanner", tmp.string()), std::runtime_error);
  EXPECT_EQ(read_file(victim), "keep me");

  // A folder that others may write to is refused.
  const fs::path open_tmp = dir_ / "open_tmp";
  fs::create_directories(open_tmp / "var");
  fs::permissions(open_tmp / "var", fs::perms::all);
  // The loose permissions are on "var", an intermediate level, and not on the final folder, so the
  // whole path below the temp folder has to be examined.
  EXPECT_THROW(try_lock_pid_file_in_fallback(folder, "main", open_tmp.string()), std::runtime_error);
}

// ---- Signals ------------------------------------------------------------

TEST_F(ProcessLayer, TerminateCallbackRunsOnceOnTwoSigterms) {
  const fs::path result = dir_ / "signals.json", err = dir_ / "signals.err";
  auto process = track(
      start_process("proc_test.signals", {{"result_path", result.string()}, {"stderr_path", err.string()}}));
  ASSERT_TRUE(process->join(30));
  ASSERT_EQ(process->exitcode(), 0);
  auto doc = json::parse(read_file(result));
  // Both signals are seen but the callback is counted once, so shutdown work in it is not repeated
  // when an impatient supervisor signals again.
  EXPECT_EQ(doc, json({{"before", false}, {"first", true}, {"second", true}, {"calls", 1}, {"executed", true}}));
  auto text = read_file(err);
  // The two lines are searched as one string, so nothing may be written between them; the
  // callback's own line is looked for separately.
  EXPECT_NE(text.find("sigtest: caught signal 15\nsigtest: caught signal 15\n"), std::string::npos) << text;
  EXPECT_NE(text.find("sigtest: terminate callback executed"), std::string::npos) << text;
}

// ---- Watchdog of outside programs ---------------------------------------

TEST_F(ProcessLayer, WatchdogKeepsSteadyWriterAndKillsSilentProgram) {
  {
    Subprocess writer({"sh", "-c", "for i in $(seq 1 12); do echo line $i; sleep 0.1; done"});
    LineBuffer buffer(5);
    ProcessWatchdog watchdog(writer, 1.0, 0.02);
    // Passing the watchdog lets the reader report the output it sees. The call returns when the
    // output ends, so the buffer is complete by the time it is checked; of twelve lines it keeps
    // the last five.
    output_reader(writer, writer.stdout_fd(), buffer, &watchdog);
    EXPECT_EQ(writer.wait(), 0);
    EXPECT_FALSE(watchdog.killed());
    EXPECT_EQ(buffer.lines(), (std::vector<std::string>{"line 8", "line 9", "line 10", "line 11", "line 12"}));
  }
  {
    Subprocess silent({"sleep", "30"});
    ProcessWatchdog watchdog(silent, 0.2, 0.02);
    // Nothing reports output for this program, so its 0.2 s run out long before its own 30 s. An
    // end by signal shows as the negative signal number, here -9.
    EXPECT_EQ(silent.wait(), -SIGKILL);
    EXPECT_TRUE(watchdog.killed());
    EXPECT_TRUE(sink_->contains(fmt::format("{} was killed", silent.pid())));
  }
}

TEST_F(ProcessLayer, WatchdogJudgesIdlenessByLastLine) {
  // A line a minute for two hours never reaches the hour's limit; an hour of
  // silence does.
  std::atomic<long long> now_s{0};
  auto clock = [&] { return std::chrono::steady_clock::time_point(std::chrono::seconds(now_s.load())); };
  Subprocess program({"sleep", "60"});
  ProcessWatchdog watchdog(program, 3600, 0.001, clock);
  // The clock advances 120 times 60 s, or 7200 s, twice the limit, yet idleness is at most 60 s at
  // any moment. The real 2 ms pause gives the watchdog time to look in between.
  for (int minute = 1; minute <= 120; ++minute) {
    now_s += 60;
    watchdog.output_seen();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_FALSE(watchdog.killed());
  EXPECT_TRUE(program.running());
  // No output is reported after this jump, so idleness is exactly 3600 s and stays there: reaching
  // the limit is enough. The program's own 60 s are real time, so it would otherwise end with code
  // 0.
  now_s += 3600;
  EXPECT_EQ(program.wait(), -SIGKILL);
  EXPECT_TRUE(watchdog.killed());
}

TEST(ProcessOutputReader, InvalidUtf8LineIsReplacedByTheError) {
  // The backslashes are doubled so that the printf program, not the C++ compiler, turns \377 into
  // the byte 0xff, which can't occur in valid UTF-8.
  Subprocess program({"printf", "ok\\n\\377bad\\n\\n"});
  LineBuffer buffer;
  output_reader(program, program.stdout_fd(), buffer);
  program.wait();
  auto lines = buffer.lines();
  // Three lines were printed and two are kept: the blank one is left out, and the undecodable one
  // leaves its error text in its place.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "ok");
  EXPECT_NE(lines[1].find("can't decode byte 0xff in position 0"), std::string::npos) << lines[1];
}

// ---- Threads ------------------------------------------------------------

TEST(ProcessThreads, TimedOutThreadKeepsItsOwnState) {
  // Captured by value, so the abandoned thread shares ownership of the counter. A reference to a
  // local could dangle, because the caller does not wait for the thread after the time-out.
  auto counter = std::make_shared<std::atomic<int>>(0);
  EXPECT_THROW(execute_in_separate_thread_with_timeout(
                   [counter] {
                     std::this_thread::sleep_for(std::chrono::milliseconds(200));
                     std::vector<int> local(1000, 1);  // works on its own state after the caller left
                     counter->fetch_add(local[999]);
                   },
                   0.01),
               ThreadTimeoutError);
  // The time-out ends the wait, not the thread: the count still rises to 1 after the exception,
  // within the five seconds allowed here.
  for (int i = 0; i < 500 && counter->load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(counter->load(), 1);
  EXPECT_NO_THROW(execute_in_separate_thread_with_timeout([counter] { counter->fetch_add(1); }, 10));
  EXPECT_EQ(counter->load(), 2);
}

TEST(ProcessThreads, StartThreadIfNotRunningAndAcquireTimeout) {
  std::atomic<bool> release{false};
  std::atomic<int> runs{0};
  auto body = [&] {
    ++runs;
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  };
  auto thread = start_thread_if_not_running(nullptr, body, "report thread");
  // The first thread is held in its loop by `release`, so it is certain to be running now; the
  // same object comes back and the body is not started again.
  auto same = start_thread_if_not_running(thread, body, "report thread");
  EXPECT_EQ(same, thread);
  // Must come before join(), which would otherwise wait for a loop that does not end.
  release = true;
  thread->join();
  EXPECT_FALSE(thread->is_alive());
  auto fresh = start_thread_if_not_running(thread, [&] { ++runs; }, "report thread");
  EXPECT_NE(fresh, thread);
  fresh->join();
  // One run of the first body and one of the fresh thread's; a second start during the call above
  // would have made three.
  EXPECT_EQ(runs.load(), 2);

  std::timed_mutex lock;
  {
    AcquireTimeout first(lock, 0.01);
    EXPECT_TRUE(first.acquired());
    // Tried from another thread, because locking a std::timed_mutex again in the thread that owns
    // it is undefined behaviour.
    std::thread([&] {
      AcquireTimeout second(lock, 0.01);
      EXPECT_FALSE(second.acquired());
    }).join();
  }
  // The first holder has left its scope and given the mutex up, so the same thread may take it
  // again.
  AcquireTimeout after(lock, 0.01);
  EXPECT_TRUE(after.acquired());
}

// ---- Small helpers ------------------------------------------------------

TEST(ProcessHelpers, AsBool) {
  // Case and surrounding white space do not matter, so " on " and "\tTrue\n" are accepted.
  for (const char* text : {"true", "YES", " on ", "y", "T", "1", "\tTrue\n"}) EXPECT_TRUE(as_bool(json(text))) << text;
  for (const char* text : {"false", "No", "OFF", "n", "f", "0", " false "}) EXPECT_FALSE(as_bool(json(text))) << text;
  // Values that are not text go by Python's truth rules: zero, null and empty containers are
  // false, anything else here is true.
  const std::vector<std::pair<json, bool>> values = {{true, true},   {false, false}, {1, true},          {0, false},
                                                     {0.5, true},   {nullptr, false}, {json::array(), false},
                                                     {json::array({1}), true}, {json::object(), false}};
  for (const auto& [value, expected] : values) EXPECT_EQ(as_bool(value), expected) << value.dump();
  // Text outside the known words is an error and not false, so a mistyped setting is noticed; the
  // message quotes the text. Empty text is refused too, unlike an empty list.
  try {
    as_bool(json("maybe"));
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "String is not true/false: 'maybe'");
  }
  EXPECT_THROW(as_bool(json("")), std::invalid_argument);
}

TEST(ProcessHelpers, FilterDictionary) {
  const json map = {{"a", 1}, {"b", 2}, {"c", 3}};
  EXPECT_EQ(filter_dictionary(map), map);
  // An empty key list means no filter, the same as no list, and does not give an empty result.
  EXPECT_EQ(filter_dictionary(map, std::vector<std::string>{}), map);
  EXPECT_EQ(filter_dictionary(json::object(), std::vector<std::string>{"a"}), json::object());
  // "z" is not in the map and is passed over: no error, and no null entry for it.
  EXPECT_EQ(filter_dictionary(map, std::vector<std::string>{"a", "c", "z"}), json({{"a", 1}, {"c", 3}}));
}

}  // namespace
