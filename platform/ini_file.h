// An INI file read and written the way the configuration files expect: section and key names
// compare without regard to case, a missing key gives the caller's default, and a key present
// with nothing after "=" gives an empty text.
#pragma once

#include <memory>
#include <string>

namespace dvb {

class IniFile {
 public:
  IniFile();
  ~IniFile();
  IniFile(const IniFile&) = delete;
  IniFile& operator=(const IniFile&) = delete;

  // Reads the file; a missing or unreadable file reads as empty (returns false).
  bool Load(const std::string& path);
  // Writes every section and key back, those this program never touched included.
  bool Save(const std::string& path) const;

  bool HasKey(const std::string& section, const std::string& key) const;
  std::string GetString(const std::string& section, const std::string& key,
                        const std::string& def) const;
  // A value that is not a whole decimal number (blanks around it allowed) gives def.
  long long GetInteger(const std::string& section, const std::string& key, long long def) const;
  void SetString(const std::string& section, const std::string& key, const std::string& value);
  void SetInteger(const std::string& section, const std::string& key, long long value);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Parses a whole decimal number with optional sign and surrounding blanks (codes 0..32).
// Returns false for anything else, an empty text included.
bool ParseWholeNumber(const std::string& text, long long& value);
// Removes characters with codes 0 to 32 at both ends.
std::string TrimBlanks(const std::string& text);

}  // namespace dvb
