// dvbdeviced as a user runs it: a copy of the program in a folder of its own, with its
// configuration file and a Devices/ folder beside it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "contract/link_protocol.h"
#include "platform/tcp_socket.h"
#include "tests/core/server_fixture.h"

// environ is handed to posix_spawn, so the daemon runs with the test's own environment variables.
extern char** environ;

namespace dvb::servertest {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// One run of the program, its stdout and stderr read through a pipe.
class DaemonProcess {
 public:
  DaemonProcess() = default;
  DaemonProcess(const DaemonProcess&) = delete;
  DaemonProcess& operator=(const DaemonProcess&) = delete;
  // Kills and reaps a child that is still running, so a failed assertion never leaves a daemon or
  // a zombie behind. Wait sets pid_ back to 0 once it has reaped the child, so a run that already
  // ended is not signalled again.
  ~DaemonProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (fd_ >= 0) ::close(fd_);
  }

  // Both stdout and stderr of the child go onto one pipe, so Output holds them interleaved in the
  // order they were written. Returns false when the pipe or the spawn fails.
  bool Start(const std::string& program, const std::vector<std::string>& args) {
    int pipeFds[2];
    // O_CLOEXEC keeps the original pipe ends from surviving exec in the child. The dup2 copies
    // onto descriptors 1 and 2 do not carry the flag, so the child can still write to them.
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDERR_FILENO);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    const int spawned =
        ::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipeFds[1]);
    fd_ = pipeFds[0];
    // Zeroing pid_ after a failed spawn keeps the destructor from killing or waiting on whatever
    // value posix_spawn left there.
    if (spawned != 0) pid_ = 0;
    return spawned == 0;
  }

  // Reads output until a line holds text (ends with it, when text ends in '$'), or the limit
  // passes. The whole line goes to line.
  bool WaitForLine(std::string text, std::string* line = nullptr,
                   std::chrono::milliseconds limit = 10s) {
    // A trailing '$' anchors the match to the end of the line. For example, "stopped$" matches
    // "... stopped" but not "... stopped early". The '$' is stripped before searching.
    const bool atEnd = !text.empty() && text.back() == '$';
    if (atEnd) text.pop_back();
    const auto deadline = Clock::now() + limit;
    // scanned starts at 0 on every call, so each call searches the whole output gathered so far.
    // Lines seen by earlier calls can match again, which lets tests check lines in any order and
    // check them again after Wait.
    std::size_t scanned = 0;
    for (;;) {
      std::size_t end;
      // Only complete lines, ending in '\n', are tested; a partial last line waits for more
      // output.
      while ((end = output_.find('\n', scanned)) != std::string::npos) {
        const std::string candidate = output_.substr(scanned, end - scanned);
        scanned = end + 1;
        const std::size_t at = candidate.find(text);
        if (at != std::string::npos && (!atEnd || at + text.size() == candidate.size())) {
          if (line != nullptr) *line = candidate;
          return true;
        }
      }
      // The buffered lines are scanned before the deadline is checked. With a 0ms limit, the call
      // therefore only searches what is already collected and never reads more.
      if (Clock::now() > deadline || !ReadSome(deadline)) return false;
    }
  }

  // The exit code, or -1 when the program did not end within the limit.
  int Wait(std::chrono::milliseconds limit = 10s) {
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
      int status = 0;
      const pid_t done = ::waitpid(pid_, &status, WNOHANG);
      if (done == pid_) {
        pid_ = 0;
        // After the child has exited, this drains the rest of its output until end of file or
        // 100ms pass with nothing to read.
        while (ReadSome(Clock::now() + 100ms)) {
        }
        // A death by signal is reported as 128 + the signal number; for example, SIGKILL (9) gives
        // 137.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      ReadSome(Clock::now() + 10ms);
    }
    return -1;
  }

  void Signal(int signal) { ::kill(pid_, signal); }
  const std::string& Output() const { return output_; }

 private:
  // Appends what arrives before the deadline; false at the end of the output or the deadline.
  bool ReadSome(Clock::time_point deadline) {
    // The time left is clamped at zero for poll, so a deadline that has passed becomes a
    // non-blocking check.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    pollfd p{fd_, POLLIN, 0};
    // poll returns 0 on timeout and a negative value on error; both end the read as false.
    if (::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0))) <= 0) {
      return false;
    }
    char buffer[4096];
    const ssize_t n = ::read(fd_, buffer, sizeof buffer);
    // A read of 0 means end of file: every holder of the pipe's write end has closed it.
    if (n <= 0) return false;
    output_.append(buffer, static_cast<std::size_t>(n));
    return true;
  }

  // pid_ of 0 means there is no child to signal, kill or reap.
  pid_t pid_ = 0;
  int fd_ = -1;
  std::string output_;
};

// The digits that follow label in line ("" when none).
std::string NumberAfter(const std::string& line, const std::string& label) {
  const std::size_t at = line.find(label);
  if (at == std::string::npos) return {};
  std::size_t end = at + label.size();
  while (end < line.size() && std::isdigit(static_cast<unsigned char>(line[end]))) ++end;
  return line.substr(at + label.size(), end - at - label.size());
}

// True when line starts with a local time stamp "YYYY-MM-DD hh:mm:ss.mmm ".
bool Timestamped(const std::string& line) {
  // Each 'd' in shape stands for any digit, and every other character must match exactly, so only
  // the layout of the stamp is checked, not its values.
  const std::string shape = "dddd-dd-dd dd:dd:dd.ddd ";
  if (line.size() < shape.size()) return false;
  for (std::size_t i = 0; i < shape.size(); ++i) {
    const bool digit = std::isdigit(static_cast<unsigned char>(line[i])) != 0;
    if (shape[i] == 'd' ? !digit : line[i] != shape[i]) return false;
  }
  return true;
}

// Each test gets a fresh mkdtemp folder. It holds a copy of the built program and a Devices/
// folder with a symlink to the test plugin, and a test may add dvbdeviced.cfg. TearDown removes
// everything.
class DvbDevicedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "dvbdeviced-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    folder_ = pattern;
    program_ = folder_ + "/dvbdeviced";
    // The copy puts the program inside folder_. The help test expects the configuration path and
    // the Devices/ path to be named inside that same folder.
    fs::copy_file(DVBDEVICED_PATH, program_);
    fs::permissions(program_, fs::perms::owner_all);
    fs::create_directory(folder_ + "/Devices");
    fs::create_symlink(dvbtest::TestDevicePath("Dev_Test.int"), folder_ + "/Devices/Dev_Test.int");
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
  }

  // Writes the program's own configuration file, dvbdeviced.cfg beside it.
  void Configure(const std::string& settings) {
    // The file is overwritten each time, with a [Settings] header followed by the given lines.
    std::ofstream(folder_ + "/dvbdeviced.cfg") << "[Settings]\n" << settings;
  }
  // Port 0 on both servers lets the system choose free ports; the tests read the real ports from
  // the "serving" line. more is appended after the defaults, and the port-taken cases add a second
  // Srv_PortCmd or Srv_PortDat that they expect to take effect.
  static std::string Served(const std::string& more = "") {
    return "Int_DeviceLIB=Dev_Test.int\nInt_DeviceIID=test-s\nInt_DeviceTYP=1\n"
           "Srv_BindTo=127.0.0.1\nSrv_PortCmd=0\nSrv_PortDat=0\n" +
           more;
  }

  std::string folder_;
  std::string program_;
};

TEST_F(DvbDevicedTest, HelpSaysWhatItDoesAndWhereItsFilesAre) {
  DaemonProcess daemon;
  ASSERT_TRUE(daemon.Start(program_, {"--help"}));
  EXPECT_EQ(daemon.Wait(), 0);
  EXPECT_NE(daemon.Output().find("DVB tuner"), std::string::npos);
  EXPECT_NE(daemon.Output().find(folder_ + "/dvbdeviced.cfg"), std::string::npos);
  EXPECT_NE(daemon.Output().find(folder_ + "/Devices/"), std::string::npos);
  EXPECT_NE(daemon.Output().find("SIGTERM"), std::string::npos);

  DaemonProcess wrong;
  ASSERT_TRUE(wrong.Start(program_, {"--port", "1"}));
  EXPECT_EQ(wrong.Wait(), 2);
  EXPECT_NE(wrong.Output().find("unknown argument \"--port\""), std::string::npos);
}

TEST_F(DvbDevicedTest, AFailedStartSaysWhyAndExitsNonZero) {
  // holder keeps a loopback port bound and listening for the whole test, so the daemon's attempt
  // to use that port must fail.
  TcpSocket holder;
  ASSERT_TRUE(holder.Bind("127.0.0.1", "0"));
  ASSERT_TRUE(holder.Listen());
  const std::string taken = std::to_string(holder.LocalPort());
  const struct {
    const char* name;
    std::string settings;  // empty: no configuration file at all
    std::string error;
  } cases[] = {
      {"no configuration", "", " error: Please select DVB Device...$"},
      {"no library", "Int_DeviceLIB=\n", " error: Please select DVB Device...$"},
      {"missing library", "Int_DeviceLIB=Dev_None.int\n", " error: Cannot load: Dev_None.int$"},
      {"device refuses", "Int_DeviceLIB=Dev_Test.int\nInt_DeviceIID=test-s\nInt_DeviceTYP=9\n",
       " error: Server not started: device \"test-s\" of Dev_Test.int did not open$"},
      {"command port taken", Served("Srv_PortCmd=" + taken + "\n"),
       " error: Cannot start CMD server on port " + taken + "$"},
      {"data port taken", Served("Srv_PortDat=" + taken + "\n"),
       " error: Cannot start DATA server on port " + taken + "$"},
  };
  // Any configuration left by the previous case is deleted first, so an empty settings string
  // really means no file at all.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ignored;
    fs::remove(folder_ + "/dvbdeviced.cfg", ignored);
    if (!c.settings.empty()) Configure(c.settings);
    DaemonProcess daemon;
    ASSERT_TRUE(daemon.Start(program_, {}));
    // Every startup failure must exit with 1, and Wait has already drained the output, which is
    // why the error line is looked up with a 0ms limit.
    EXPECT_EQ(daemon.Wait(), 1);
    std::string line;
    EXPECT_TRUE(daemon.WaitForLine(c.error, &line, 0ms)) << daemon.Output();
    EXPECT_TRUE(Timestamped(line)) << line;
  }
}

TEST_F(DvbDevicedTest, ServesTheDeviceToAClientAndStopsCleanlyOnSigterm) {
  Configure(Served());
  DaemonProcess daemon;
  ASSERT_TRUE(daemon.Start(program_, {}));
  std::string serving;
  ASSERT_TRUE(
      daemon.WaitForLine("serving \"Test Device test-s\" on 127.0.0.1, command port ", &serving))
      << daemon.Output();
  EXPECT_TRUE(Timestamped(serving)) << serving;
  // The ports come from the log line because the configuration asked for port 0.
  const std::string commandPort = NumberAfter(serving, "command port ");
  const std::string dataPort = NumberAfter(serving, "data port ");
  ASSERT_FALSE(commandPort.empty());
  ASSERT_FALSE(dataPort.empty());

  LinkClient client;
  // The MSS of 1316 the client links with must come back in the daemon's "linked (MSS 1316)" line.
  ASSERT_TRUE(client.Link(std::stoi(commandPort), 1316));
  ASSERT_TRUE(client.OpenData(std::stoi(dataPort)));
  const Reply name = client.Request(link::OP_GET_DEVICE_NAME);
  ASSERT_TRUE(name.received);
  // Only the first 18 bytes are compared, the length of "Test Device test-s"; the rest of the
  // payload is not checked.
  EXPECT_EQ(std::string(name.payload.begin(), name.payload.begin() + 18), "Test Device test-s");
  const Reply signal = client.Request(link::OP_GET_SIGNAL);
  EXPECT_EQ(signal.payload, (std::vector<std::uint8_t>{80, 0, 90, 0, 1, 2, 3, 4}));
  DvbTuneRequest tune{};
  // These values must come back in the log converted: Frequency 12'188'000 appears as "12188 MHz",
  // and SymbolRate 27'500 as "27500 kSym/s".
  tune.Frequency = 12'188'000;
  tune.SymbolRate = 27'500;
  tune.Polarity = kPolarityHorizontal;
  EXPECT_EQ(client.Request(link::OP_TUNE, Bytes(tune)).result, DR_OK);
  EXPECT_EQ(client.Request(link::OP_SET_PID_FILTER, PidRequest(kPidActionAdd, 8192)).result, DR_OK);

  // These checks run after the requests. Each WaitForLine rescans from the start, so they pass
  // whatever order the daemon logged the lines in.
  EXPECT_TRUE(daemon.WaitForLine("client 127.0.0.1 linked (MSS 1316)$"));
  EXPECT_TRUE(daemon.WaitForLine("signal level 80%, quality 90%$"));
  EXPECT_TRUE(daemon.WaitForLine("tuned 12188 MHz H, 27500 kSym/s, LNB 0$"));

  // After SIGTERM the daemon must exit with 0, log its shutdown steps and no "error" anywhere, and
  // close both client sockets from its side.
  daemon.Signal(SIGTERM);
  EXPECT_EQ(daemon.Wait(), 0) << daemon.Output();
  EXPECT_TRUE(daemon.WaitForLine("stopping on SIGTERM$", nullptr, 0ms));
  EXPECT_TRUE(daemon.WaitForLine("client 127.0.0.1 unlinked$", nullptr, 0ms));
  EXPECT_TRUE(daemon.WaitForLine("stopped$", nullptr, 0ms));
  EXPECT_TRUE(daemon.Output().find("error") == std::string::npos) << daemon.Output();
  EXPECT_TRUE(ClosedByPeer(client.command));
  EXPECT_TRUE(ClosedByPeer(client.data));
}

// No dvbdeviced.cfg exists in the folder, so the daemon can only start serving by reading the file
// named with --config.
TEST_F(DvbDevicedTest, SigintStopsItTooAndAConfigCanBeNamed) {
  const std::string elsewhere = folder_ + "/elsewhere.cfg";
  std::ofstream(elsewhere) << "[Settings]\n" << Served();
  DaemonProcess daemon;
  ASSERT_TRUE(daemon.Start(program_, {"--config", elsewhere}));
  ASSERT_TRUE(daemon.WaitForLine("starting with " + elsewhere + "$"));
  ASSERT_TRUE(daemon.WaitForLine("serving")) << daemon.Output();
  daemon.Signal(SIGINT);
  EXPECT_EQ(daemon.Wait(), 0) << daemon.Output();
  EXPECT_TRUE(daemon.WaitForLine("stopping on SIGINT$", nullptr, 0ms));
  EXPECT_TRUE(daemon.WaitForLine("stopped$", nullptr, 0ms));
}

}  // namespace
}  // namespace dvb::servertest
