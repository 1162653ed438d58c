/*
 * Implements the host side of the plug-in tests: global sinks for log lines and TS packets that
 * the plug-in's callbacks fill, and a fixture that loads a fresh copy of the module and wraps its
 * control export. Each test must call Load before any command, since control_ stays null until
 * then. SetUp clears both sinks; TearDown closes the device, drops control_ and releases the
 * library. The Open, Tune, SetPid and SetCallback helpers fill the request structs and pass them
 * through Call, returning the plug-in's result code.
 */
#include "tests/devices/plugin_fixture.h"

#include <filesystem>
#include <thread>

namespace dvb::sim::test {

LogSink g_log;
PacketSink g_packets;

void LogSink::Reset() {
  std::lock_guard<std::mutex> guard(lock);
  lines.clear();
}

// The level must match exactly and the text only as a substring, e.g. "device type 0" inside a
// longer error line.
bool LogSink::Has(std::int32_t level, const std::string& text) {
  std::lock_guard<std::mutex> guard(lock);
  for (const auto& [l, t] : lines) {
    if (l == level && t.find(text) != std::string::npos) return true;
  }
  return false;
}

std::size_t LogSink::Count() {
  std::lock_guard<std::mutex> guard(lock);
  return lines.size();
}

std::int32_t DVB_CALL LogToSink(std::uint32_t code, void* data) {
  // Any other notification code is ignored and answered with 0.
  if (code != DN_LOG_MESSAGE) return 0;
  // The record is packed: its pointer may sit unaligned, so copy the fields out by value.
  const auto* record = static_cast<const DvbLogRecord*>(data);
  const std::int32_t level = record->Level;
  const char* text = record->Text;
  std::lock_guard<std::mutex> guard(g_log.lock);
  g_log.lines.emplace_back(level, std::string(text));
  return 0;
}

void PacketSink::Reset() {
  std::lock_guard<std::mutex> guard(lock);
  packets.clear();
  calls = 0;
  closed = false;
  lateCalls = 0;
}

std::vector<Packet> PacketSink::Copy() {
  std::lock_guard<std::mutex> guard(lock);
  return packets;
}

void DVB_CALL PacketToSink(const std::uint8_t* packet) {
  if (g_packets.closed.load()) g_packets.lateCalls.fetch_add(1);
  {
    std::lock_guard<std::mutex> guard(g_packets.lock);
    // Only the first kKeep packets are copied, which bounds memory, while calls below still counts
    // every packet.
    if (g_packets.packets.size() < PacketSink::kKeep) {
      Packet& p = g_packets.packets.emplace_back();
      std::copy_n(packet, p.size(), p.begin());
    }
  }
  g_packets.calls.fetch_add(1);
}

int ThreadCount() {
  int n = 0;
  // Each entry under /proc/self/task is one thread of this process, so this count depends on a
  // /proc file system.
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task"))
    ++n;
  return n;
}

void SimPluginTest::SetUp() {
  g_log.Reset();
  g_packets.Reset();
}

void SimPluginTest::TearDown() {
  // The device is closed only when Load got the export, so a test that failed inside Load still
  // tears down.
  if (control_ != nullptr) control_(DC_CLOSE_DEVICE, nullptr);
  control_ = nullptr;
  lib_.Release();
}

void SimPluginTest::Load(const std::string& config) {
  const std::string module = folder_.Path() + "Dev_Sim.int";
  // The module is copied into the test's own folder beside the Dev_Sim.cfg written next, so each
  // test loads its own settings.
  std::filesystem::copy_file(DEV_SIM_PATH, module);
  folder_.Write("Dev_Sim.cfg", config);
  ASSERT_TRUE(lib_.Load(module)) << lib_.Error();
  control_ = reinterpret_cast<DvbDeviceControlFn>(lib_.Symbol(kControlExportName));
  ASSERT_NE(control_, nullptr);
  // The log callback goes in right after loading, so messages from every later command reach
  // g_log.
  EXPECT_EQ(Call(DC_SET_LOG_CALLBACK, reinterpret_cast<void*>(&LogToSink)), DR_OK);
}

std::int32_t SimPluginTest::Open(std::uint16_t type, const std::string& id) {
  DvbOpenRequest request{};
  request.DeviceType = type;
  WriteText(request.DeviceId, id);
  return Call(DC_OPEN_DEVICE, &request);
}

std::int32_t SimPluginTest::Tune(std::uint32_t frequency, std::uint32_t polarity) {
  DvbTuneRequest request{};
  request.Frequency = frequency;
  request.Polarity = polarity;
  // Every tune from the tests uses the same symbol rate of 27500.
  request.SymbolRate = 27500;
  return Call(DC_TUNE, &request);
}

std::int32_t SimPluginTest::SetPid(std::uint16_t action, std::uint16_t pid) {
  DvbPidRequest request{action, pid};
  return Call(DC_SET_PID_FILTER, &request);
}

std::int32_t SimPluginTest::SetCallback(TsPacketCallback callback) {
  return Call(DC_SET_TS_CALLBACK, reinterpret_cast<void*>(callback));
}

void SimPluginTest::Collect(std::uint64_t n) {
  // kPidAll is added before the callback, so every packet from the first call counts toward n.
  ASSERT_EQ(SetPid(kPidActionAdd, kPidAll), DR_OK);
  ASSERT_EQ(SetCallback(PacketToSink), DR_OK);
  ASSERT_TRUE(Eventually([n] { return g_packets.calls.load() >= n; }))
      << "only " << g_packets.calls.load() << " packets";
  // The callback is removed before returning, so no more packets arrive while the test inspects
  // g_packets.
  ASSERT_EQ(SetCallback(nullptr), DR_OK);
}

}  // namespace dvb::sim::test
