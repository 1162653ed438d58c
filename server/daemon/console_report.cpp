/*
 * Turns the plug-in's log notifications and the server's link events into timestamped lines on
 * stderr. ConsoleLine is the single writer: it builds the whole line first and writes it under one
 * lock, so lines from different threads stay whole. TConsoleEvents::Print reads copies of the last
 * records from the status record and formats them with DescribeTune and DescribeDiseqc. A signal
 * reading is printed only when its level or quality differs from the last one printed, and each
 * new link resets that memory. ConsoleLog is the C-callable entry that forwards log records.
 */
#include "server/daemon/console_report.h"

#include <chrono>
#include <cstdio>
#include <ctime>

namespace dvb {
namespace {

std::mutex consoleLock;

std::string Timestamp() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  // The milliseconds past the whole second that to_time_t drops: 5123 ms since the epoch gives
  // 123.
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm local{};
  ::localtime_r(&seconds, &local);
  char text[40];
  // n is the length strftime wrote, so the ".mmm" suffix starts right after the seconds.
  const std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  std::snprintf(text + n, sizeof text - n, ".%03d", static_cast<int>(ms));
  return text;
}

}  // namespace

void ConsoleLine(std::int32_t level, const std::string& text) {
  std::string line = Timestamp();
  line += level == kLogError ? " error: " : " ";
  line += text;
  line += '\n';
  // Only the write and flush are under the lock; formatting happens before it.
  std::lock_guard guard(consoleLock);
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
}

std::string DescribeTune(const DvbTuneRequest& request, int deviceType) {
  std::string text = "tuned ";
  if (deviceType == DT_DVBS) {
    // The value is split at 1000: 11778500 gives "11778.500 MHz", and 11778000 gives "11778 MHz"
    // with no fraction.
    text += std::to_string(request.Frequency / 1000);
    if (request.Frequency % 1000 != 0) {
      char fraction[8];
      std::snprintf(fraction, sizeof fraction, ".%03u", request.Frequency % 1000);
      text += fraction;
    }
    text += " MHz";
    // Any other polarity value adds nothing.
    if (request.Polarity == kPolarityHorizontal) text += " H";
    if (request.Polarity == kPolarityVertical) text += " V";
    text += ", " + std::to_string(request.SymbolRate) + " kSym/s";
    text += ", LNB " + std::to_string(request.LnbSelect);
  } else {
    text += "frequency " + std::to_string(request.Frequency);
    // Cable adds the symbol rate; every other non-satellite type shows TerrestrialParam in
    // parentheses.
    if (deviceType == DT_DVBC) {
      text += ", " + std::to_string(request.SymbolRate) + " kSym/s";
    } else {
      text += " (" + std::to_string(request.TerrestrialParam) + ")";
    }
  }
  return text;
}

std::string DescribeDiseqc(const DvbDiseqcCommand& command) {
  if (command.Length == 1) return "DiSEqC tone burst A";
  if (command.Length == 2) return "DiSEqC tone burst B";
  // Lengths 1 and 2 are tone bursts; outside 3..7 only the length is shown, so the hex loop reads
  // at most seven bytes.
  if (command.Length < 3 || command.Length > 7) {
    return "DiSEqC command of length " + std::to_string(command.Length);
  }
  std::string text = "DiSEqC";
  for (int i = 0; i < command.Length; ++i) {
    char byte[4];
    // A space and two hex digits plus the terminator fill the four bytes.
    std::snprintf(byte, sizeof byte, " %02X", command.Message[i]);
    text += byte;
  }
  return text;
}

void TConsoleEvents::Print(int code) {
  const ServerStatusRecord& status = ServerStatus();
  switch (code) {
    case EV_CLIENT_LINKED: {
      std::string text = "client " + status.ClientAddress() + " linked";
      if (const std::int32_t mss = status.Mss.load(); mss != 0) {
        text += " (MSS " + std::to_string(mss) + ")";
      }
      ConsoleLine(kLogInfo, text);
      // A new link forgets the last printed signal, so the new client's first reading is always
      // printed.
      std::lock_guard guard(lock_);
      signalShown_ = false;
      return;
    }
    case EV_CLIENT_UNLINKED:
      ConsoleLine(kLogInfo, "client " + status.ClientAddress() + " unlinked");
      return;
    case EV_TUNED:
      ConsoleLine(kLogInfo, DescribeTune(status.LastTuneRequest(), deviceType_));
      return;
    case EV_SIGNAL_READ: {
      const DvbSignalInfo signal = status.LastSignal();
      {
        std::lock_guard guard(lock_);
        // A repeated reading is dropped. The compare and the store share the lock, but printing
        // happens after it is released.
        if (signalShown_ && signal.Level == shownSignal_.Level &&
            signal.Quality == shownSignal_.Quality) {
          return;
        }
        signalShown_ = true;
        shownSignal_ = signal;
      }
      ConsoleLine(kLogInfo, "signal level " + std::to_string(signal.Level) + "%, quality " +
                                std::to_string(signal.Quality) + "%");
      return;
    }
    case EV_DISEQC_SENT:
      ConsoleLine(kLogInfo, DescribeDiseqc(status.LastDiseqc()));
      return;
    // Unknown codes are still printed, as a number.
    default:
      ConsoleLine(kLogInfo, "server event " + std::to_string(code));
  }
}

}  // namespace dvb

extern "C" std::int32_t DVB_CALL ConsoleLog(std::uint32_t code, void* data) {
  // Other notification codes and null data are ignored; the result is 0 either way.
  if (code != dvb::DN_LOG_MESSAGE || data == nullptr) return 0;
  const auto* record = static_cast<const dvb::DvbLogRecord*>(data);
  // A null text prints as an empty message after the timestamp.
  dvb::ConsoleLine(record->Level, record->Text != nullptr ? record->Text : "");
  return 0;
}
