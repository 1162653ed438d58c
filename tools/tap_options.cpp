/*
 * Turns dvbtap's argument vector into a TapOptions and supplies its help text. ParseTapOptions
 * walks the arguments once and splits any --name=value. The kFlags and kValued tables decide
 * whether an option needs a value, which otherwise comes from the next argument. Apply then checks
 * the name and value and stores them. The first error ends parsing with ok false and a message
 * naming the option; success also needs --plugin unless help was asked for. TuneRequest later
 * builds the tune request from the stored options, with the raw bytes first and the named fields
 * written over them.
 */
#include "tools/tap_options.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace dvb::tap {
namespace {

// Casting to unsigned char keeps tolower defined for bytes above 127.
std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// A decimal number without sign in min..max.
bool ParseUnsigned(const std::string& text, std::uint64_t min, std::uint64_t max,
                   std::uint64_t& value) {
  // Digits only, so signs, spaces and "0x" are refused before strtoull, which would otherwise
  // accept them.
  if (text.empty() ||
      !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return false;
  }
  errno = 0;
  const unsigned long long v = std::strtoull(text.c_str(), nullptr, 10);
  // errno catches values beyond 64 bits. The range check then applies the caller's bounds: "7"
  // fails for --lnb, whose max is 6.
  if (errno != 0 || v < min || v > max) return false;
  value = v;
  return true;
}

// Two hex digits per byte, in either case: "0aFF" gives {10, 255}. Odd length or any other
// character fails, and an empty text succeeds with no bytes.
bool ParseHex(const std::string& text, std::vector<std::uint8_t>& bytes) {
  if (text.size() % 2 != 0) return false;
  bytes.clear();
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const auto digit = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    const int hi = digit(text[i]);
    const int lo = digit(text[i + 1]);
    if (hi < 0 || lo < 0) return false;
    bytes.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
  }
  return true;
}

// Options that take a value, and those that do not.
constexpr const char* kValued[] = {"--plugin",  "--device", "--type",     "--freq",   "--pol",
                                   "--sr",      "--lnb",    "--tune-hex", "--diseqc", "--pid",
                                   "--seconds", "--bytes",  "--out"};
constexpr const char* kFlags[] = {"--list", "--signal", "--help", "-h"};

// Exact, case-sensitive match against a table.
bool IsOneOf(const std::string& name, const auto& names) {
  return std::any_of(std::begin(names), std::end(names), [&](const char* n) { return name == n; });
}

// Applies one option with its value; returns an error text, empty when fine.
std::string Apply(TapOptions& o, const std::string& name, const std::string& value) {
  const auto bad = [&](const std::string& why) { return name + ": " + why + ": '" + value + "'"; };
  std::uint64_t n = 0;
  if (name == "--plugin") {
    if (value.empty()) return bad("empty path");
    o.plugin = value;
  } else if (name == "--device") {
    if (value.empty()) return bad("empty id");
    o.device = value;
  } else if (name == "--type") {
    // Accepts the names in any case, or the digits 1 to 4.
    const std::string v = Lower(value);
    if (v == "dvbs" || v == "1")
      o.type = DT_DVBS;
    else if (v == "dvbc" || v == "2")
      o.type = DT_DVBC;
    else if (v == "dvbt" || v == "3")
      o.type = DT_DVBT;
    else if (v == "atsc" || v == "4")
      o.type = DT_ATSC;
    else
      return bad("expected dvbs, dvbc, dvbt, atsc or 1..4");
  } else if (name == "--freq") {
    if (!ParseUnsigned(value, 0, 0xFFFFFFFFu, n)) return bad("expected a number 0..4294967295");
    o.freq = static_cast<std::uint32_t>(n);
  } else if (name == "--pol") {
    const std::string v = Lower(value);
    if (v == "h")
      o.pol = kPolarityHorizontal;
    else if (v == "v")
      o.pol = kPolarityVertical;
    else
      return bad("expected h or v");
  } else if (name == "--sr") {
    if (!ParseUnsigned(value, 0, 0xFFFFFFFFu, n)) return bad("expected a number 0..4294967295");
    o.sr = static_cast<std::uint32_t>(n);
  } else if (name == "--lnb") {
    if (!ParseUnsigned(value, 0, 6, n)) return bad("expected 0..6");
    o.lnb = static_cast<std::uint32_t>(n);
  } else if (name == "--tune-hex") {
    std::vector<std::uint8_t> bytes;
    // Needs exactly sizeof(DvbTuneRequest) bytes. The message's 152 digits are two per byte of the
    // 76-byte request.
    if (!ParseHex(value, bytes) || bytes.size() != sizeof(DvbTuneRequest)) {
      return bad("expected exactly 152 hex digits");
    }
    o.tuneHex.emplace();
    std::copy(bytes.begin(), bytes.end(), o.tuneHex->begin());
  } else if (name == "--diseqc") {
    DvbDiseqcCommand command{};
    std::vector<std::uint8_t> bytes;
    const std::string v = Lower(value);
    // "A" and "B" set Length 1 or 2 with no message bytes. Any other value must be 3 to 7 hex
    // bytes, copied into Message with Length set to their count.
    if (v == "a" || v == "b") {
      command.Length = v == "a" ? 1 : 2;
    } else if (ParseHex(value, bytes) && bytes.size() >= 3 && bytes.size() <= 7) {
      command.Length = static_cast<std::uint8_t>(bytes.size());
      std::copy(bytes.begin(), bytes.end(), command.Message);
    } else {
      return bad("expected A, B or a message of 3 to 7 bytes in hex");
    }
    o.diseqc = command;
  } else if (name == "--pid") {
    // kPidAll is the upper bound, so 8192, the help text's every-PID value, passes.
    if (!ParseUnsigned(value, 0, kPidAll, n)) return bad("expected 0..8192");
    const auto pid = static_cast<std::uint16_t>(n);
    // A repeated PID is kept once, at its first position.
    if (std::find(o.pids.begin(), o.pids.end(), pid) == o.pids.end()) o.pids.push_back(pid);
  } else if (name == "--seconds") {
    char* end = nullptr;
    errno = 0;
    const double s = std::strtod(value.c_str(), &end);
    // The whole text must be consumed. inf, nan, zero, negatives and values above 1e9 are refused,
    // while "0.5" or "1e3" pass.
    if (value.empty() || *end != '\0' || errno != 0 || !std::isfinite(s) || s <= 0 || s > 1e9) {
      return bad("expected a positive number");
    }
    o.seconds = s;
  } else if (name == "--bytes") {
    // The minimum is 1, so --bytes 0 is refused; Writer takes a limit of 0 to mean none.
    if (!ParseUnsigned(value, 1, UINT64_MAX, n)) return bad("expected a positive number");
    o.bytes = n;
  } else if (name == "--out") {
    if (value.empty()) return bad("empty file name");
    o.out = value;
  }
  return {};
}

}  // namespace

bool TapOptions::WantsTune() const {
  // Any one of these sends a tune, and --tune-hex alone sends its raw bytes.
  return freq || pol || sr || lnb || tuneHex;
}

DvbTuneRequest TapOptions::TuneRequest() const {
  DvbTuneRequest request{};
  // The raw bytes go in first so --freq, --pol, --sr and --lnb overwrite their fields.
  if (tuneHex) std::memcpy(&request, tuneHex->data(), sizeof request);
  if (freq) request.Frequency = *freq;
  if (pol) request.Polarity = *pol;
  if (sr) request.SymbolRate = *sr;
  if (lnb) request.LnbSelect = *lnb;
  return request;
}

ParseResult ParseTapOptions(const std::vector<std::string>& args) {
  ParseResult result;
  TapOptions& o = result.options;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string name = args[i];
    std::optional<std::string> value;
    // Only arguments starting with "--" are split, at the first '='. "--freq=12188000" gives name
    // "--freq" and value "12188000", while "-h=x" stays whole and is reported as unknown.
    if (const auto eq = name.find('='); name.rfind("--", 0) == 0 && eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    if (IsOneOf(name, kFlags)) {
      // "--list=1" is refused rather than ignored.
      if (value) {
        result.error = name + " takes no value";
        return result;
      }
      if (name == "--list") o.list = true;
      if (name == "--signal") o.signal = true;
      if (name == "--help" || name == "-h") o.help = true;
      continue;
    }
    if (!IsOneOf(name, kValued)) {
      // A name starting with '-' is an unknown option; anything else is a stray argument.
      result.error =
          name.rfind("-", 0) == 0 ? "unknown option " + name : "unexpected argument '" + name + "'";
      return result;
    }
    if (!value) {
      if (i + 1 >= args.size()) {
        result.error = name + " needs a value";
        return result;
      }
      // The next argument is the value whatever it looks like, so "--out --list" writes to a file
      // named "--list".
      value = args[++i];
    }
    if (std::string error = Apply(o, name, *value); !error.empty()) {
      result.error = error;
      return result;
    }
  }
  // --plugin is required for everything except --help, --list included.
  if (!o.help && o.plugin.empty()) {
    result.error = "--plugin PATH is required";
    return result;
  }
  result.ok = true;
  return result;
}

std::string TapHelp() {
  // The text describes behaviour carried out in dvbtap.cpp and tap_stream.cpp, so it must change
  // along with them.
  return R"(Usage: dvbtap --plugin PATH [options]

Loads a device plug-in (any Dev_*.int, Dev_Remote.int included), opens one of its devices,
optionally sends a DiSEqC message, tunes, reads the signal, enables PIDs and writes the
transport-stream packets it receives to a file or to standard output:

  dvbtap --plugin ./Dev_Remote.int --freq 12188000 --pol h --sr 27500 --pid 8192 | ffplay -

Options:
  --plugin PATH     the device plug-in to load (a relative path is taken from the current
                    folder). Required.
  --list            print one line per device: id, type and name, separated by tabs; then exit.
  --device ID       the device id to open (as --list shows it); default: the first listed.
  --type T          device type for the open: dvbs, dvbc, dvbt, atsc or 1..4; default: the
                    listed device's type. Needed to open an id that the plug-in does not list.
  --freq N          Frequency field of the tune request, as the plug-in expects it (kHz for
                    satellite devices).
  --pol h|v         polarisation: h sets Polarity to 18, v to 13.
  --sr N            SymbolRate field (27500 for 27500 kSym/s).
  --lnb N           LnbSelect field, 0..6.
  --tune-hex HEX    the whole 76-byte tune request as 152 hex digits, opaque ranges included;
                    --freq, --pol, --sr and --lnb then overwrite their fields.
                    Any tuning option sends a tune; without them no tune is sent.
  --diseqc HEX      send a DiSEqC message of 3 to 7 bytes in hex (e.g. E01038F0), or A or B
                    for tone burst A or B; sent before the tune.
  --signal          after the tune, print signal level and quality to standard error.
  --pid N           enable a PID, 0..8191, or 8192 for every PID; repeat for more. Without
                    --pid nothing is recorded: dvbtap tunes, reports and closes the device.
  --seconds N       stop recording after N seconds (fractions allowed).
  --bytes N         stop recording once N bytes are written (whole packets, so up to 187 more).
  --out FILE|-      where the packets go; default - (standard output). Standard output then
                    carries packet bytes only: every message goes to standard error.
  --help, -h        print this text.

Values may also be given as --name=value.

Recording runs until --seconds or --bytes is reached, until SIGINT or SIGTERM, or until the
reader of the output goes away. It then closes in the order a host must: packet callback off,
every PID it enabled removed, device closed.

Messages (standard error): the plug-in's own log notifications, and on runs longer than a
second a progress line each second: bytes and packets written, rate, re-synchronisations and
packets dropped. Packets are handed from the plug-in's thread to the writer through a queue;
when a slow output fills it, further packets are dropped and counted, never waited for.

A re-synchronisation is counted for each packet that does not begin with the sync byte 0x47,
and for each continuity break: a packet carrying payload whose 4-bit continuity counter is
neither its PID's previous counter (one repeat is allowed) nor that plus one (modulo 16),
unless its adaptation field sets the discontinuity indicator. The first packet of a PID only
sets the counter; null packets (PID 8191) are not checked.

Exit status: 0 on success; 1 when a plug-in command fails (the message names the command and
its result code); 2 for a wrong command line; 3 when the plug-in cannot be loaded or the
output cannot be written.
)";
}

}  // namespace dvb::tap
