#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "base/user_defaults.h"

namespace tandrel::platform {

// User defaults kept in one JSON file, each value tagged with its type.
// Every change is written atomically (temporary file, fsync, rename) under a
// lock file, after re-reading the file, so the app and the command line can
// share it without losing each other's changes; reads pick up a file that
// another process replaced. A file that does not parse completely is never
// read as valid: it reads as empty and is moved aside to "<name>.unreadable"
// by the first change. A file that cannot be read at the moment (no
// descriptor left, an I/O error) keeps the values read before and fails a
// change. Any thread.
class JsonFileUserDefaults final : public base::UserDefaults {
 public:
  // $XDG_CONFIG_HOME/tandrel-companion/defaults.json (~/.config when unset).
  static std::filesystem::path standardPath();

  explicit JsonFileUserDefaults(std::filesystem::path file);
  JsonFileUserDefaults(const JsonFileUserDefaults&) = delete;
  JsonFileUserDefaults& operator=(const JsonFileUserDefaults&) = delete;

  std::optional<base::DefaultsValue> value(std::string_view key) const override;
  base::Expected<void, base::UserDefaultsError> setValue(std::string_view key,
                                                         base::DefaultsValue value) override;
  base::Expected<void, base::UserDefaultsError> removeValue(std::string_view key) override;
  bool holdsStoredValues() const override;
  // The "<name>.unreadable" file's text.
  base::Expected<std::optional<std::string>, base::UserDefaultsError> setAsideContent() const override;

  const std::filesystem::path& path() const { return file_; }

 private:
  struct FileStamp {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    std::int64_t modifiedNanoseconds = 0;
    bool exists = false;
    bool operator==(const FileStamp&) const = default;
  };
  using Values = std::map<std::string, base::DefaultsValue, std::less<>>;

  void reloadIfChanged() const;  // with mutex_ held
  base::Expected<void, base::UserDefaultsError> change(std::string_view key,
                                                       std::optional<base::DefaultsValue> value);
  base::Expected<void, base::UserDefaultsError> writeFile(const Values& values);

  const std::filesystem::path file_;
  mutable std::mutex mutex_;
  mutable Values values_;         // guarded by mutex_
  mutable FileStamp stamp_;       // guarded by mutex_; of the file values_ came from
  mutable bool loaded_ = false;   // guarded by mutex_
  mutable bool unreadable_ = false;  // guarded by mutex_; the file on disk did not parse
  mutable int readError_ = 0;        // guarded by mutex_; errno of the last failed read of the file
};

}  // namespace tandrel::platform
