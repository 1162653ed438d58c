/*
 * Wraps a SimpleIni parser behind a private Impl, so the header carries no parser types, and
 * passes each section and key to it as C strings. Reads use GetValue with a null default, which is
 * how a missing key is told apart from an empty value. Integers are stored and read as decimal
 * text, parsed by ParseWholeNumber after TrimBlanks.
 */
#include "platform/ini_file.h"

// The parser's code is compiled in here rather than taken from its shared library, so that the
// plug-ins carry no run-time dependency (and none on the conversion library behind it).
#define SI_NO_CONVERSION
#define SI_IMPLEMENTATION
#include <SimpleIni.h>

#include <cerrno>
#include <cstdlib>

namespace dvb {

struct IniFile::Impl {
  // With multi-key off, SetValue replaces a key's value rather than adding a second entry for the
  // same key.
  CSimpleIniA ini{/*isUtf8=*/false, /*multiKey=*/false, /*multiLine=*/false};
};

IniFile::IniFile() : impl_(std::make_unique<Impl>()) {}
IniFile::~IniFile() = default;

bool IniFile::Load(const std::string& path) {
  // Cleared first, so nothing from a previously loaded file survives a load of another file or a
  // failed load.
  impl_->ini.Reset();
  return impl_->ini.LoadFile(path.c_str()) == SI_OK;
}

bool IniFile::Save(const std::string& path) const {
  return impl_->ini.SaveFile(path.c_str(), /*addSignature=*/false) == SI_OK;
}

bool IniFile::HasKey(const std::string& section, const std::string& key) const {
  return impl_->ini.GetValue(section.c_str(), key.c_str(), nullptr) != nullptr;
}

std::string IniFile::GetString(const std::string& section, const std::string& key,
                               const std::string& def) const {
  const char* v = impl_->ini.GetValue(section.c_str(), key.c_str(), nullptr);
  return v ? std::string(v) : def;
}

long long IniFile::GetInteger(const std::string& section, const std::string& key,
                              long long def) const {
  long long value = 0;
  // A missing key reads as "", which does not parse, so it yields def just as " 12x" would; "
  // 42\t" yields 42.
  return ParseWholeNumber(GetString(section, key, ""), value) ? value : def;
}

void IniFile::SetString(const std::string& section, const std::string& key,
                        const std::string& value) {
  impl_->ini.SetValue(section.c_str(), key.c_str(), value.c_str());
}

void IniFile::SetInteger(const std::string& section, const std::string& key, long long value) {
  SetString(section, key, std::to_string(value));
}

std::string TrimBlanks(const std::string& text) {
  std::size_t b = 0;
  std::size_t e = text.size();
  while (b < e && static_cast<unsigned char>(text[b]) <= 32) ++b;
  while (e > b && static_cast<unsigned char>(text[e - 1]) <= 32) --e;
  return text.substr(b, e - b);
}

bool ParseWholeNumber(const std::string& text, long long& value) {
  const std::string t = TrimBlanks(text);
  if (t.empty()) return false;
  errno = 0;
  char* end = nullptr;
  const long long v = std::strtoll(t.c_str(), &end, 10);
  // end must reach the terminator: "12x" stops at x and fails, and a value beyond the range of
  // long long sets errno to ERANGE and fails.
  if (errno != 0 || end == t.c_str() || *end != '\0') return false;
  value = v;
  return true;
}

}  // namespace dvb
