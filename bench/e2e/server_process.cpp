/*
 * Runs the device server as a child process in a folder of its own, for end-to-end benchmarks.
 * Start copies the server program and one plug-in into the folder, writes both settings files,
 * spawns the program with stdout discarded and stderr going to server.log, then polls that log
 * until the server names its ports. Stop, which the destructor also calls, sends SIGTERM, reaps
 * the child and falls back to SIGKILL. pid_ is -1 whenever no child is held, so Stop may be called
 * any number of times.
 */
#include "bench/e2e/server_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>
#include <utility>

extern char** environ;

namespace dvb::benche2e {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

TServerProcess::TServerProcess(std::string folder, std::string program)
    : folder_(std::move(folder)), program_(std::move(program)) {}

TServerProcess::~TServerProcess() {
  Stop();
}

std::string TServerProcess::Log() const {
  std::ifstream in(folder_ + "/server.log");
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

bool TServerProcess::Start(const ServerPlugin& plugin) {
  // Stopping first keeps a second Start from leaving the earlier server running unreaped.
  Stop();
  error_.clear();
  commandPort_ = dataPort_ = 0;
  std::error_code failed;
  fs::create_directories(folder_ + "/Devices", failed);
  const std::string name = fs::path(plugin.path).filename().string();
  const std::string server = folder_ + "/dvbdeviced";
  // The plug-in copy runs only when the program copy succeeded, so the single check below catches
  // a failure of either copy.
  fs::copy_file(program_, server, fs::copy_options::overwrite_existing, failed);
  if (!failed) {
    fs::copy_file(plugin.path, folder_ + "/Devices/" + name, fs::copy_options::overwrite_existing,
                  failed);
  }
  if (failed) {
    error_ = "cannot copy the server into " + folder_ + ": " + failed.message();
    return false;
  }
  std::ofstream(folder_ + "/Devices/" + fs::path(name).replace_extension(".cfg").string())
      << plugin.settings;
  // Ports 0 let the system pick free loopback ports, which is why they must be read back from the
  // log; plugin.serverSettings lands after the fixed keys.
  std::ofstream(folder_ + "/dvbdeviced.cfg")
      << "[Settings]\nInt_DeviceLIB=" << name << "\nInt_DeviceIID=" << plugin.deviceId
      << "\nInt_DeviceTYP=" << plugin.deviceType
      << "\nSrv_BindTo=127.0.0.1\nSrv_PortCmd=0\nSrv_PortDat=0\n"
      << plugin.serverSettings;

  const std::string log = folder_ + "/server.log";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  // O_TRUNC empties the log at each start, so the port line found below belongs to this run and
  // not an earlier one.
  posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::string program = server;
  char* argv[] = {program.data(), nullptr};
  const int spawned = ::posix_spawn(&pid_, server.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    pid_ = -1;
    error_ = "cannot start " + server;
    return false;
  }

  // The server names the ports it took once it serves.
  const std::regex serving("command port ([0-9]+), data port ([0-9]+)");
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  // Each 10 ms round checks the log first, then whether the child has exited, so a crash is
  // reported with its log at once instead of after the full 10 s.
  while (Clock::now() < deadline) {
    std::smatch match;
    const std::string text = Log();
    if (std::regex_search(text, match, serving)) {
      commandPort_ = std::stoi(match[1]);
      dataPort_ = std::stoi(match[2]);
      return true;
    }
    int status = 0;
    // Reaping the exited child here and resetting pid_ leaves Stop nothing to wait for.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      error_ = "the server ended at start:\n" + text;
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  error_ = "the server did not report its ports within 10 s:\n" + Log();
  Stop();
  return false;
}

bool TServerProcess::Stop() {
  if (pid_ <= 0) return false;
  ::kill(pid_, SIGTERM);
  int status = 0;
  pid_t ended = 0;
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  // The loop ends once waitpid returns non-zero (child reaped, or -1 on error) or the 5 s run out.
  while ((ended = ::waitpid(pid_, &status, WNOHANG)) == 0 && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Only a child still running after 5 s gets SIGKILL; the blocking wait then reaps it, and the
  // result is false because ended stays 0.
  if (ended == 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status, 0);
  }
  pid_ = -1;
  // A death by signal or a waitpid error also gives false.
  return ended > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace dvb::benche2e
