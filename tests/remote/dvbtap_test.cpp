// dvbtap as a user runs it: a child process with its output captured, driving the test device
// plug-in, and Dev_Remote against a scripted server.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "contract/link_protocol.h"
#include "tests/remote/packet_collector.h"
#include "tests/remote/scripted_server.h"

// The current environment, passed on to spawned children.
extern char** environ;

namespace dvb::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Reads a whole file as bytes; a file that cannot be opened gives an empty string.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// One run of dvbtap with standard output and error going to files in a folder of its own;
// "{dir}" in an argument stands for that folder.
class TapRun {
 public:
  // Builds argv with the dvbtap binary first, followed by the arguments with {dir} filled in. It
  // builds an environment with the extra entries ahead of the inherited ones. It then spawns the
  // child with standard input from /dev/null and standard output and error in files inside the
  // run's folder.
  TapRun(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
    // mkdtemp fills in the XXXXXX in place, so folder_ must already hold the template; a failure
    // marks the test failed but construction goes on.
    folder_ = fs::temp_directory_path().string() + "/dvbtap_XXXXXX";
    if (::mkdtemp(folder_.data()) == nullptr) ADD_FAILURE() << "mkdtemp";
    std::vector<std::string> argv = {DVBTAP_PATH};
    for (std::string arg : args) {
      // Only the first {dir} in an argument is replaced; 5 is the length of "{dir}".
      if (const auto at = arg.find("{dir}"); at != std::string::npos) arg.replace(at, 5, folder_);
      argv.push_back(arg);
    }
    std::vector<char*> cargv;
    // cargv points into the strings of argv, so argv must stay alive and unchanged until
    // posix_spawn has run.
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    // The extra entries are placed before everything inherited from environ.
    std::vector<std::string> envStrings = env;
    for (char** e = environ; *e != nullptr; ++e) envStrings.emplace_back(*e);
    std::vector<char*> cenv;
    for (auto& e : envStrings) cenv.push_back(e.data());
    cenv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, StdoutPath().c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, StderrPath().c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // posix_spawn takes cargv[0] as a path and does no PATH search. On failure pid_ is reset so
    // that the destructor and Wait do not act on a bogus process.
    if (::posix_spawn(&pid_, cargv[0], &actions, nullptr, cargv.data(), cenv.data()) != 0) {
      pid_ = -1;
      ADD_FAILURE() << "cannot start " << DVBTAP_PATH;
    }
    posix_spawn_file_actions_destroy(&actions);
  }
  // A child still running is killed and reaped so that none outlives the test, then the folder and
  // its output files are removed.
  ~TapRun() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
  }

  // The exit status, or -1 when the run did not end in time (it is then killed).
  int Wait(std::chrono::milliseconds timeout = 20s) {
    // Polls waitpid without blocking every 2 ms until the deadline. A child ended by a signal
    // reports 128 plus the signal number, e.g. SIGKILL (9) gives 137.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (pid_ > 0) {
      int status = 0;
      const pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        // Cleared so that the destructor does not kill or wait for a child already reaped.
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      if (std::chrono::steady_clock::now() > deadline) break;
      std::this_thread::sleep_for(2ms);
    }
    // The child is left running here; the destructor kills it.
    ADD_FAILURE() << "dvbtap did not end in time; stderr:\n" << Err();
    return -1;
  }
  void Signal(int signal) const { ::kill(pid_, signal); }

  std::string Out() const { return ReadFile(StdoutPath()); }
  std::string Err() const { return ReadFile(StderrPath()); }
  std::string Folder() const { return folder_; }
  std::string StdoutPath() const { return folder_ + "/stdout"; }
  std::string StderrPath() const { return folder_ + "/stderr"; }

 private:
  std::string folder_;
  pid_t pid_ = -1;
};

// Positions of the lines in text, in the order given; fails when one is missing or out of order.
void ExpectInOrder(const std::string& text, const std::vector<std::string>& lines) {
  // Each search starts just past the previous match, so the lines must appear in order, each after
  // the end of the one before, with any text between them.
  std::size_t at = 0;
  for (const auto& line : lines) {
    const std::size_t found = text.find(line, at);
    ASSERT_NE(found, std::string::npos) << "missing or out of order: " << line << "\nin:\n" << text;
    at = found + line.size();
  }
}

// Checks that bytes are whole packets of the given PIDs.
void ExpectPackets(const std::string& bytes, const std::vector<int>& pids) {
  // A trailing partial packet fails the check before any packet is examined.
  ASSERT_EQ(bytes.size() % kTsPacketSize, 0u);
  for (std::size_t at = 0; at < bytes.size(); at += kTsPacketSize) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(bytes.data() + at);
    ASSERT_EQ(p[0], kTsSync) << at;
    // Every packet's PID must be one of those given; the failing PID is printed.
    ASSERT_NE(std::find(pids.begin(), pids.end(), TsPid(p)), pids.end()) << TsPid(p);
  }
}

// Path of the test device plug-in that most tests below drive.
const std::string kTestPlugin = TAP_TEST_PLUGIN_PATH;

// Each bad command line must exit with status 2, name the problem on standard error and write
// nothing to standard output.
TEST(Dvbtap, WrongCommandLinesExitTwoWithTheReason) {
  const struct {
    std::vector<std::string> args;
    const char* says;
  } cases[] = {
      {{}, "--plugin PATH is required"},
      {{"--plugin", kTestPlugin, "--pid", "9000"}, "--pid: expected 0..8192"},
      {{"--plugin", kTestPlugin, "--frequency", "1"}, "unknown option --frequency"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.says);
    TapRun run(c.args);
    EXPECT_EQ(run.Wait(), 2);
    EXPECT_NE(run.Err().find(c.says), std::string::npos) << run.Err();
    EXPECT_EQ(run.Out(), "");
  }
}

TEST(Dvbtap, HelpGoesToStandardOutput) {
  TapRun run({"--help"});
  EXPECT_EQ(run.Wait(), 0);
  // Help text goes to standard output and the run exits 0.
  EXPECT_NE(run.Out().find("--tune-hex"), std::string::npos);
}

TEST(Dvbtap, APluginThatCannotBeLoaded) {
  TapRun missing({"--plugin", "/nonexistent/Dev_None.int", "--list"});
  // Status 3 is the exit for a plug-in that cannot be loaded or used.
  EXPECT_EQ(missing.Wait(), 3);
  EXPECT_NE(missing.Err().find("cannot load"), std::string::npos);
  TapRun notAPlugin({"--plugin", DVBTAP_PATH, "--list"});  // loads, or not: no export either way
  EXPECT_EQ(notAPlugin.Wait(), 3);
}

TEST(Dvbtap, ListPrintsIdTypeAndName) {
  // A relative path is taken from the current folder.
  const fs::path relative = fs::relative(kTestPlugin, fs::current_path());
  TapRun run({"--plugin", relative.string(), "--list"});
  EXPECT_EQ(run.Wait(), 0) << run.Err();
  // One line per device: id, type and name, separated by tabs.
  EXPECT_EQ(run.Out(), "sat0\tDVBS\tSat test\ncab1\tDVBC\tCable test\n");
}

TEST(Dvbtap, TuneDiseqcAndSignalWithoutRecording) {
  // 152 hex digits describe 76 bytes. Digits 8..15 set bytes 4..7 and digits 144..151 set bytes
  // 72..75, so the plug-in's echo of the opaque bytes can be checked.
  std::string hex(152, '0');
  hex.replace(8, 8, "A1B2C3D4");    // first opaque bytes
  hex.replace(144, 8, "0A0B0C0D");  // last four bytes
  TapRun run({"--plugin", kTestPlugin, "--device", "cab1", "--tune-hex", hex, "--freq", "474000",
              "--sr", "6900", "--pol", "v", "--lnb", "2", "--diseqc", "E01038F3", "--signal"});
  EXPECT_EQ(run.Wait(), 0) << run.Err();
  // The DiSEqC message reaches the plug-in before the tune, uppercase hex comes back lowercase,
  // and the device is closed last even though nothing is recorded.
  ExpectInOrder(run.Err(),
                {"plug-in: open cab1 type 2", "opened cab1 (DVBC)", "plug-in: diseqc 4 e01038f3",
                 "plug-in: tune freq=474000 sr=6900 pol=13 lnb=2 opaque=a1b2c3d40a0b0c0d",
                 "signal: level 77%, quality 66%", "plug-in: close"});
  // --signal reports on standard error only.
  EXPECT_EQ(run.Out(), "");
}

TEST(Dvbtap, AFailingCommandIsNamedAndTheDeviceStillClosed) {
  // With frequency 0 the test plug-in's tune fails. The run names the failed command, never adds
  // the PID, exits 1 and still closes the device.
  TapRun tune({"--plugin", kTestPlugin, "--freq", "0", "--pid", "100"});
  EXPECT_EQ(tune.Wait(), 1);
  ExpectInOrder(tune.Err(), {"DC_TUNE failed: result 1", "plug-in: close"});
  EXPECT_EQ(tune.Err().find("pid add"), std::string::npos);

  // Opening sat0 as a cable device is refused. The plug-in's own error text is logged before the
  // failed command, and the close still happens.
  TapRun open({"--plugin", kTestPlugin, "--device", "sat0", "--type", "dvbc"});
  EXPECT_EQ(open.Wait(), 1);
  ExpectInOrder(open.Err(), {"plug-in error: no such device", "DC_OPEN_DEVICE failed: result 1",
                             "plug-in: close"});
}

TEST(Dvbtap, RecordsABoundedNumberOfBytesAndClosesInOrder) {
  // --bytes bounds the recording, so the file must hold exactly 18800 bytes of whole packets from
  // the two PIDs.
  TapRun rec({"--plugin", kTestPlugin, "--freq", "11000000", "--pid", "256", "--pid", "257",
              "--bytes", "18800", "--out", "{dir}/rec.ts"});
  EXPECT_EQ(rec.Wait(), 0) << rec.Err();
  const std::string bytes = ReadFile(rec.Folder() + "/rec.ts");
  EXPECT_EQ(bytes.size(), 18800u);
  ExpectPackets(bytes, {256, 257});
  // Teardown order: the packet callback is cleared before the PIDs are removed, and the plug-in is
  // closed before the summary line.
  ExpectInOrder(rec.Err(),
                {"ts-callback set", "pid add 256", "pid add 257", "ts-callback null",
                 "pid remove 256", "pid remove 257", "plug-in: close", "done: ", " 0 resyncs"});
  EXPECT_EQ(rec.Out(), "");
}

TEST(Dvbtap, StandardOutputCarriesOnlyPacketsAndLongRunsReportProgress) {
  // Without --out the packets go to standard output. The 1.3 s run is long enough for one progress
  // line stamped 1.0 s before the summary.
  TapRun run({"--plugin", kTestPlugin, "--pid", "8192", "--seconds", "1.3"},
             {"TAP_TEST_GLITCH=50"});
  EXPECT_EQ(run.Wait(), 0) << run.Err();
  const std::string bytes = run.Out();
  EXPECT_GT(bytes.size(), 0u);
  // Standard output must hold nothing but whole packets, with PIDs 100 and 101 from the test
  // plug-in.
  ExpectPackets(bytes, {100, 101});
  const std::string err = run.Err();
  ExpectInOrder(err, {"dvbtap: 1.0 s, ", "Mbit/s", "done: "});
  // Every fiftieth packet skips a counter value, so the summary counts breaks.
  const std::size_t done = err.find("done: ");
  // Any resync count other than zero passes.
  EXPECT_EQ(err.find(" 0 resyncs", done), std::string::npos) << err;
}

TEST(Dvbtap, SigintAndSigtermEndTheRecordingCleanly) {
  for (const int signal : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(signal);
    TapRun run({"--plugin", kTestPlugin, "--pid", "300", "--out", "/dev/null"});
    // Started: wait until the plug-in has its PID, then interrupt.
    ASSERT_TRUE(
        Eventually([&] { return run.Err().find("pid add 300") != std::string::npos; }, 10s));
    // The signal arrives while packets flow. The run must still exit 0 and tear down in the usual
    // order.
    run.Signal(signal);
    EXPECT_EQ(run.Wait(), 0) << run.Err();
    ExpectInOrder(run.Err(), {"ts-callback null", "pid remove 300", "plug-in: close", "done: "});
  }
}

TEST(Dvbtap, AReaderThatGoesAwayEndsTheRun) {
  // Standard output is a pipe whose reader has already gone.
  int fds[2];
  // The read end is closed at once, so every write dvbtap makes to standard output fails for lack
  // of a reader.
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  // Standard error is thrown away; only the way the process ends matters here.
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  std::string path = DVBTAP_PATH, a1 = "--plugin", a2 = kTestPlugin, a3 = "--pid", a4 = "100";
  char* argv[] = {path.data(), a1.data(), a2.data(), a3.data(), a4.data(), nullptr};
  pid_t pid = -1;
  ASSERT_EQ(::posix_spawn(&pid, argv[0], &actions, nullptr, argv, environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  int status = -1;
  // Polls for the child's end for up to 20 s; on timeout it is killed and reaped below so that no
  // process is left behind.
  const bool ended = Eventually([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, 20s);
  if (!ended) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  }
  ASSERT_TRUE(ended);
  EXPECT_TRUE(WIFEXITED(status));
  // The run must end with a normal exit and status 0, not be stopped by a signal.
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// dvbtap through the real network plug-in, against a scripted server.
TEST(Dvbtap, RecordsThroughTheNetworkPlugin) {
  ScriptedServer server{Script{}};
  // The folder is named after this process's id, so concurrent test processes do not share it.
  const std::string folder =
      fs::temp_directory_path().string() + "/dvbtap_remote_" + std::to_string(::getpid());
  fs::create_directories(folder);
  // The real network plug-in is copied next to a config with the same base name, pointing it at
  // the scripted server's two ports.
  fs::copy_file(DEV_REMOTE_PATH, folder + "/Dev_Remote.int", fs::copy_options::overwrite_existing);
  std::ofstream(folder + "/Dev_Remote.cfg")
      << "[Server4]\nDeviceType=DVB-S\nDeviceName=Scripted\nServerAddr=127.0.0.1\nServerPort="
      << server.CommandPort() << "\nDataTxPort=" << server.DataPort() << "\n";

  TapRun list({"--plugin", folder + "/Dev_Remote.int", "--list"});
  EXPECT_EQ(list.Wait(), 0) << list.Err();
  EXPECT_EQ(list.Out(), "3\tDVBS\tScripted (127.0.0.1)\n");

  TapRun run({"--plugin", folder + "/Dev_Remote.int", "--freq", "12188000", "--pol", "h", "--pid",
              "100", "--bytes", "3760", "--out", folder + "/rec.ts"});
  // Packets flow once the PID is enabled.
  const auto pidFrames = [&] {
    int n = 0;
    // Counts the PID filter frames the server has seen so far.
    for (const auto& f : server.Frames()) n += f.opcode == link::OP_SET_PID_FILTER ? 1 : 0;
    return n;
  };
  ASSERT_TRUE(Eventually([&] { return pidFrames() == 1; }, 10s)) << run.Err();
  Bytes stream;
  // Thirty packets are sent, more than the 3760-byte limit takes, so the run ends on the byte
  // count. The check below expects the first 20 packets in order.
  for (int i = 0; i < 30; ++i) stream = Cat({stream, Packet(i)});
  server.SendData(stream);
  EXPECT_EQ(run.Wait(), 0) << run.Err();
  const std::string bytes = ReadFile(folder + "/rec.ts");
  ASSERT_EQ(bytes.size(), 3760u);
  for (int i = 0; i < 20; ++i) {
    const Bytes expected = Packet(i);
    EXPECT_EQ(bytes.compare(static_cast<std::size_t>(i) * kTsPacketSize, kTsPacketSize,
                            reinterpret_cast<const char*>(expected.data()), kTsPacketSize),
              0)
        << i;
  }
  ExpectInOrder(run.Err(), {"plug-in: Connecting to 127.0.0.1: ", "plug-in: Link OK.",
                            "opened 3 (DVBS)", "done: "});
  // The tune carried the named fields; the close removed the PID and dropped the link.
  const auto frames = server.Frames();
  ASSERT_GE(frames.size(), 3u);
  // The three last frames are the tune, the PID add and the PID remove, so the tune is third from
  // the end.
  const SeenFrame& tune = frames[frames.size() - 3];
  ASSERT_EQ(tune.opcode, link::OP_TUNE);
  DvbTuneRequest request{};
  // Only sizeof request bytes are copied out of the payload into the record.
  std::memcpy(&request, tune.payload.data(), sizeof request);
  EXPECT_EQ(request.Frequency, 12188000u);
  EXPECT_EQ(request.Polarity, kPolarityHorizontal);
  // The last frame removes PID 100: an add starts with 2 (see the link client test), a remove with
  // 1, and the PID follows in little-endian order.
  EXPECT_EQ(frames.back(), (SeenFrame{link::OP_SET_PID_FILTER, {1, 0, 100, 0}}));
  // The client ends by closing the command link itself.
  EXPECT_TRUE(server.WaitCommandClosedByClient(5s));
  std::error_code ignored;
  fs::remove_all(folder, ignored);
}

}  // namespace
}  // namespace dvb::testing
