/*
 * Keeps typed settings as one JSON object in a file, with a parsed copy in memory. Reads of
 * settings take the mutex, let reloadIfChanged refresh the copy when the file's stamp differs, and
 * answer from it. Changes also take an flock on a separate file, reread, edit a copy of the map
 * and replace the file by rename, so a reader in another process sees the old or the new content
 * whole. Content that cannot be understood is moved to a set-aside name by the next change, where
 * setAsideContent can still read it.
 */
#include "platform/defaults/json_file_user_defaults.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "base/json.h"
#include "base/log.h"
#include "base/unique_fd.h"
#include "platform/xdg/xdg_folders.h"

namespace tandrel::platform {

namespace {

constexpr base::Logger kLog("defaults");
constexpr off_t kMaximumFileSize = 16 * 1024 * 1024;

struct TypeName {
  std::size_t index;
  std::string_view name;
};
// In the order of base::DefaultsValue's alternatives.
constexpr TypeName kTypeNames[] = {{0, "bool"},   {1, "integer"}, {2, "double"},
                                   {3, "string"}, {4, "date"},    {5, "data"}};

base::UserDefaultsError systemError(std::string_view what, int error) {
  return {std::string(what) + " failed: " + std::strerror(error)};
}

// The type name is picked by the position of the held alternative: an integer 5 has index 1 and
// becomes an object with type "integer" and value 5. decodeValue must know the same names.
base::Json encodeValue(const base::DefaultsValue& value) {
  base::ObjectWriter writer;
  writer.set("type", std::string(kTypeNames[value.index()].name));
  std::visit([&](const auto& typed) { writer.set("value", typed); }, value);
  return writer.take();
}

// Throws JsonDecodeError for an unknown type name; parseValues turns that into a refusal of the
// whole file.
base::DefaultsValue decodeValue(const base::Json& json) {
  base::ObjectReader reader(json, "entry");
  auto type = reader.required<std::string>("type");
  if (type == "bool") return reader.required<bool>("value");
  if (type == "integer") return reader.required<std::int64_t>("value");
  if (type == "double") return reader.required<double>("value");
  if (type == "string") return reader.required<std::string>("value");
  if (type == "date") return reader.required<base::Date>("value");
  if (type == "data") return reader.required<base::Bytes>("value");
  throw base::JsonDecodeError("type: unknown value");
}

// All or nothing: one entry that does not decode drops the others too, so a partly understood file
// is never taken for the full settings and written back without the rest.
std::optional<std::map<std::string, base::DefaultsValue, std::less<>>> parseValues(std::string_view text) {
  auto parsed = base::parseJson(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  std::map<std::string, base::DefaultsValue, std::less<>> values;
  try {
    for (const auto& [key, entry] : parsed->items()) values.emplace(key, decodeValue(entry));
  } catch (const base::JsonDecodeError&) {
    return std::nullopt;
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
  return values;
}

// The whole text of an open file up to `limit` bytes; nothing when it is
// longer. An I/O failure leaves errno set and returns false in `ok`.
std::optional<std::string> readAll(int fd, bool& ok) {
  std::string text;
  char buffer[16384];
  ok = true;
  while (true) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ok = false;
      return std::nullopt;
    }
    if (n == 0) return text;
    text.append(buffer, static_cast<std::size_t>(n));
    // Checked again while reading because the file may have grown since its size was taken.
    // Exactly 16777216 bytes still pass; one more gives nothing, with `ok` left true.
    if (text.size() > static_cast<std::size_t>(kMaximumFileSize)) return std::nullopt;
  }
}

std::string setAsidePath(const std::filesystem::path& file) { return file.string() + ".unreadable"; }

}  // namespace

std::filesystem::path JsonFileUserDefaults::standardPath() {
  return xdg::userConfigFolder() / "tandrel-companion" / "defaults.json";
}

JsonFileUserDefaults::JsonFileUserDefaults(std::filesystem::path file) : file_(std::move(file)) {}

// The caller must hold mutex_. Ends in one of three states: values loaded (a missing file counts
// as an empty store), unreadable_ with no values, or readError_ set with the earlier values kept.
void JsonFileUserDefaults::reloadIfChanged() const {
  FileStamp stamp;
  struct stat info {};
  if (::stat(file_.c_str(), &info) == 0) {
    // The stamp is taken before the file is opened. If the file is replaced in between, the new
    // content is kept under the old stamp, and the next call sees a difference and reads again.
    // The time is in nanoseconds: 5 s and 7 ns give 5000000007.
    stamp = {info.st_dev, info.st_ino, info.st_size,
             static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec, true};
  }
  if (loaded_ && stamp == stamp_) return;
  readError_ = 0;
  if (!stamp.exists) {
    loaded_ = true;
    stamp_ = stamp;
    values_.clear();
    unreadable_ = false;
    return;
  }

  // Failing to read the file says nothing about what it holds: keep what
  // was read before and try again next time.
  auto failedToRead = [&](int error) {
    // Clearing loaded_ forces another attempt on the next call even if the stamp is the same.
    loaded_ = false;
    readError_ = error;
  };
  base::UniqueFd fd(::open(file_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  // O_NOFOLLOW makes a symbolic link fail with ELOOP. That is not an I/O failure to retry: it goes
  // on with an invalid descriptor and ends as unreadable.
  if (!fd.valid() && errno != ELOOP) return failedToRead(errno);
  struct stat opened {};
  if (fd.valid() && ::fstat(fd.get(), &opened) != 0) return failedToRead(errno);
  std::optional<std::string> text;
  bool ok = fd.valid() && S_ISREG(opened.st_mode) && opened.st_size <= kMaximumFileSize;
  if (ok) {
    bool readOk = true;
    text = readAll(fd.get(), readOk);
    if (!readOk) return failedToRead(errno);
    ok = text.has_value();
  }
  loaded_ = true;
  stamp_ = stamp;
  values_.clear();
  unreadable_ = false;
  auto values = ok ? parseValues(*text) : std::nullopt;
  if (!values) {
    unreadable_ = true;
    kLog.error("The settings file is unreadable; using no stored settings until the next change.");
    return;
  }
  values_ = std::move(*values);
}

std::optional<base::DefaultsValue> JsonFileUserDefaults::value(std::string_view key) const {
  std::lock_guard lock(mutex_);
  reloadIfChanged();
  auto found = values_.find(key);
  if (found == values_.end()) return std::nullopt;
  return found->second;
}

// True for a missing file as well; false only when the content was not understood or the last read
// failed.
bool JsonFileUserDefaults::holdsStoredValues() const {
  std::lock_guard lock(mutex_);
  reloadIfChanged();
  return !unreadable_ && readError_ == 0;
}

// Works from the file alone, without the cached state or the mutex. No set-aside file gives an
// empty optional, which differs from an empty text and from an error.
base::Expected<std::optional<std::string>, base::UserDefaultsError> JsonFileUserDefaults::setAsideContent() const {
  base::UniqueFd fd(::open(setAsidePath(file_).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd.valid()) {
    if (errno == ENOENT) return std::optional<std::string>();
    return base::unexpected(systemError("open set-aside file", errno));
  }
  struct stat opened {};
  if (::fstat(fd.get(), &opened) != 0) return base::unexpected(systemError("fstat set-aside file", errno));
  if (!S_ISREG(opened.st_mode)) return base::unexpected(base::UserDefaultsError{"the set-aside file is no file"});
  bool ok = true;
  auto text = readAll(fd.get(), ok);
  if (!ok) return base::unexpected(systemError("read set-aside file", errno));
  if (!text) return base::unexpected(base::UserDefaultsError{"the set-aside file is too large"});
  return std::optional<std::string>(std::move(*text));
}

base::Expected<void, base::UserDefaultsError> JsonFileUserDefaults::setValue(std::string_view key,
                                                                             base::DefaultsValue value) {
  return change(key, std::move(value));
}

base::Expected<void, base::UserDefaultsError> JsonFileUserDefaults::removeValue(std::string_view key) {
  return change(key, std::nullopt);
}

// No `value` means removal. The mutex keeps out other threads, the flock other processes, and both
// are held from the reread to the rename so that no writer's change is lost.
base::Expected<void, base::UserDefaultsError> JsonFileUserDefaults::change(
    std::string_view key, std::optional<base::DefaultsValue> value) {
  std::lock_guard lock(mutex_);
  const auto folder = file_.parent_path();
  std::error_code ignored;
  if (!std::filesystem::is_directory(folder, ignored)) {
    std::filesystem::create_directories(folder.parent_path(), ignored);
    // Only the last folder is made with mode 0700. EEXIST is fine, since another process may have
    // created it first; a failure to create the parents shows up here as the mkdir error.
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return base::unexpected(systemError("mkdir", errno));
  }

  // Serialise writers across processes; readers rely on the atomic rename.
  const std::string lockPath = file_.string() + ".lock";
  // The lock needs a file of its own: each write renames a new file over the settings, so a lock
  // on the settings file would stay with the replaced one. Closing the descriptor on return
  // releases it.
  base::UniqueFd lockFd(::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!lockFd.valid()) return base::unexpected(systemError("open lock", errno));
  while (::flock(lockFd.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return base::unexpected(systemError("flock", errno));
  }

  loaded_ = false;  // another process may have written since we last looked
  reloadIfChanged();
  if (readError_ != 0) return base::unexpected(systemError("read", readError_));
  // Edits go to a copy, so a failed write leaves values_ as it was read.
  Values values = values_;
  if (value) {
    values.insert_or_assign(std::string(key), std::move(*value));
  } else if (auto found = values.find(key); found != values.end()) {
    values.erase(found);
  } else if (!unreadable_) {
    // Removing an absent key writes nothing. With an unreadable file it goes on instead, setting
    // the file aside and writing an empty object.
    return {};
  }
  if (unreadable_) {
    const std::string aside = setAsidePath(file_);
    // Replaces an earlier set-aside file. ENOENT means that the file has gone since it was read,
    // so there is nothing to keep.
    if (::rename(file_.c_str(), aside.c_str()) != 0 && errno != ENOENT) {
      return base::unexpected(systemError("rename", errno));
    }
  }
  auto written = writeFile(values);
  if (!written) return written;
  values_ = std::move(values);
  unreadable_ = false;
  loaded_ = false;  // pick up the new file's stamp on the next read
  return {};
}

base::Expected<void, base::UserDefaultsError> JsonFileUserDefaults::writeFile(const Values& values) {
  base::Json object = base::Json::object();
  try {
    for (const auto& [key, value] : values) object[key] = encodeValue(value);
  } catch (const base::JsonEncodeError& error) {
    return base::unexpected(base::UserDefaultsError{std::string("encoding failed: ") + error.what()});
  }
  auto text = base::dumpJson(object);
  if (!text) return base::unexpected(base::UserDefaultsError{"encoding failed: " + text.error().message});
  text->push_back('\n');

  // The temporary file lies in the same folder because rename is atomic only within one file
  // system. mkostemp writes the chosen name over the X's, so `temporary` then holds the real path.
  std::string temporary = file_.string() + ".XXXXXX";
  base::UniqueFd fd(::mkostemp(temporary.data(), O_CLOEXEC));
  if (!fd.valid()) return base::unexpected(systemError("create", errno));
  auto fail = [&](std::string_view what) {
    // Saved first, as unlink may change errno.
    int error = errno;
    ::unlink(temporary.c_str());
    return base::unexpected(systemError(what, error));
  };
  if (::fchmod(fd.get(), 0600) != 0) return fail("fchmod");
  if (!base::writeAll(fd.get(), base::asBytes(*text))) return fail("write");
  // The data must reach the disk before the rename; otherwise a crash could leave the settings
  // name on an incomplete file.
  if (::fsync(fd.get()) != 0) return fail("fsync");
  if (::rename(temporary.c_str(), file_.c_str()) != 0) return fail("rename");
  base::UniqueFd folder(::open(file_.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // Makes the rename itself durable. Its result is not reported, because the new file is already
  // in place by then.
  if (folder.valid()) ::fsync(folder.get());
  return {};
}

}  // namespace tandrel::platform
