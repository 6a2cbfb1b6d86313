/*
 * Keeps a login autostart entry in step with a requested setting. XdgAutostartService writes,
 * reads and removes a .desktop file whose Exec line runs one executable, and LaunchAtLoginManager
 * drives it through the LoginItemService interface. Writing goes through desktopExecValue and
 * writeAtomically. Reading goes through readDesktopEntry and parseDesktopExecValue, and the entry
 * counts as enabled only when the first parsed argument equals the executable path. After every
 * change the manager reads the service again and publishes that result in isEnabled, so the state
 * shown comes from the file and not from the request.
 */
#include "model/LaunchAtLoginManager.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace quorvane {
namespace fs = std::filesystem;

namespace {

// Characters that force an argument into double quotes in desktopExecValue; an empty argument is
// quoted as well.
constexpr std::string_view kReservedInExec = " \t\n\r\"'\\><~|&;$*?#`()";
// Inside quotes these four get a backslash, and parseDesktopExecValue removes a backslash only
// when one of them follows it.
constexpr std::string_view kEscapedInQuotes = "\"`$\\";

std::string errnoText(int error) { return std::strerror(error); }

// One "key=value" line; blanks around the '=' do not count.
std::optional<std::pair<std::string, std::string>> keyValue(const std::string& line) {
  // Splits at the first '=', so a value may itself contain '='; a line without '=' yields nothing,
  // and readDesktopEntry skips it.
  const auto equals = line.find('=');
  if (equals == std::string::npos) return std::nullopt;
  std::string key = line.substr(0, equals);
  // For an all-blank key, find_last_not_of returns npos, and npos + 1 wraps to 0, so the whole key
  // is erased and it becomes empty.
  key.erase(key.find_last_not_of(" \t") + 1);
  std::string value = line.substr(equals + 1);
  const auto start = value.find_first_not_of(" \t");
  // An all-blank value becomes empty instead of keeping its blanks.
  value.erase(0, start == std::string::npos ? value.size() : start);
  return std::make_pair(std::move(key), std::move(value));
}

// The keys we read from the [Desktop Entry] group; the first occurrence wins.
struct DesktopEntry {
  std::optional<std::string> exec;
  std::optional<std::string> hidden;
};

DesktopEntry readDesktopEntry(const std::string& text) {
  DesktopEntry entry;
  std::istringstream lines(text);
  std::string line;
  bool inMainGroup = false;
  while (std::getline(lines, line)) {
    // Drops a trailing '\r' so that files with CRLF line endings match the same keys and group
    // header.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    // Any line starting with '[' switches groups, and only the exact text "[Desktop Entry]" turns
    // reading on; keys in any other group are ignored.
    if (line[0] == '[') {
      inMainGroup = line == "[Desktop Entry]";
      continue;
    }
    if (!inMainGroup) continue;
    auto kv = keyValue(line);
    if (!kv) continue;
    // A later duplicate Exec or Hidden in the same group does not overwrite the first one.
    if (kv->first == "Exec" && !entry.exec) entry.exec = kv->second;
    if (kv->first == "Hidden" && !entry.hidden) entry.hidden = kv->second;
  }
  return entry;
}

// Writes text to path through a temporary file in the same folder, so the
// entry is either the old one or the whole new one.
std::optional<std::string> writeAtomically(const fs::path& path, const std::string& text) {
  // mkostemp replaces the X's in place, so temp then names the new file in the same folder as
  // path, where rename can replace the entry in one step.
  std::string temp = path.string() + ".tmp.XXXXXX";
  const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return "Cannot write in " + path.parent_path().string() + ": " + errnoText(errno);
  // Saves errno before close and unlink can change it, then removes the half-written temporary
  // file.
  auto fail = [&](const std::string& what) -> std::optional<std::string> {
    const int error = errno;
    ::close(fd);
    ::unlink(temp.c_str());
    return what + ": " + errnoText(error);
  };
  std::size_t written = 0;
  while (written < text.size()) {
    const auto n = ::write(fd, text.data() + written, text.size() - written);
    // A write interrupted by a signal is retried; a write of zero bytes counts as a failure, so
    // the loop cannot spin.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail("Cannot write " + temp);
    written += static_cast<std::size_t>(n);
  }
  // mkostemp creates the file as 0600, so it is widened to 0644 before rename makes it visible;
  // fsync puts the data on disk before the name points at it.
  if (::fchmod(fd, 0644) != 0 || ::fsync(fd) != 0) return fail("Cannot write " + temp);
  ::close(fd);
  // On failure the temporary file is removed and the old entry, if any, stays as it was.
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    const int error = errno;
    ::unlink(temp.c_str());
    return "Cannot replace " + path.string() + ": " + errnoText(error);
  }
  // Syncing the folder makes the rename itself durable; a failure here is ignored, because the new
  // entry is already in place.
  const int dirFd = ::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd >= 0) {
    ::fsync(dirFd);
    ::close(dirFd);
  }
  return std::nullopt;
}

}  // namespace

// Example: argv {"a\b"} is quoted because '\' is reserved, giving "a\\b" inside quotes; the second
// layer then doubles each backslash, giving "a\\\\b" with four backslashes.
std::string desktopExecValue(const std::vector<std::string>& argv) {
  // First the quoting of the Exec key ...
  std::string quotedLine;
  for (std::size_t i = 0; i < argv.size(); ++i) {
    const std::string& arg = argv[i];
    if (i) quotedLine.push_back(' ');
    // Empty arguments are quoted so they survive as "" instead of vanishing between the spaces.
    const bool quote = arg.empty() || arg.find_first_of(kReservedInExec) != std::string::npos;
    if (quote) quotedLine.push_back('"');
    for (char c : arg) {
      // '%' is doubled whether or not the argument is quoted, so it is never read back as a field
      // code such as %U.
      if (c == '%') {
        quotedLine += "%%";
        continue;
      }
      if (quote && kEscapedInQuotes.find(c) != std::string_view::npos) quotedLine.push_back('\\');
      quotedLine.push_back(c);
    }
    if (quote) quotedLine.push_back('"');
  }
  // ... then the escapes every string value of the file takes, which readers
  // undo before they look at the quoting.
  std::string value;
  for (char c : quotedLine) {
    switch (c) {
      case '\\': value += "\\\\"; break;
      case '\n': value += "\\n"; break;
      case '\t': value += "\\t"; break;
      case '\r': value += "\\r"; break;
      default: value.push_back(c);
    }
  }
  return value;
}

// Undoes the layers in reverse order: first the string escapes, then the quoting and the field
// codes.
std::optional<std::vector<std::string>> parseDesktopExecValue(std::string_view value) {
  std::string line;
  for (std::size_t i = 0; i < value.size(); ++i) {
    // A lone trailing backslash is kept as it is, and so is a backslash before an unknown letter
    // (the default case), so the quoting pass still sees it.
    if (value[i] != '\\' || i + 1 == value.size()) {
      line.push_back(value[i]);
      continue;
    }
    switch (const char next = value[++i]) {
      // \s is accepted when reading, although desktopExecValue never writes it.
      case 's': line.push_back(' '); break;
      case 'n': line.push_back('\n'); break;
      case 't': line.push_back('\t'); break;
      case 'r': line.push_back('\r'); break;
      case '\\': line.push_back('\\'); break;
      default:
        line.push_back('\\');
        line.push_back(next);
    }
  }

  std::vector<std::string> args;
  std::string current;
  bool inArg = false;
  for (std::size_t i = 0; i < line.size();) {
    const char c = line[i];
    // Unquoted blanks separate arguments; a run of blanks makes no empty argument, because inArg
    // is already false.
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      if (inArg) args.push_back(std::move(current));
      current.clear();
      inArg = false;
      ++i;
    } else if (c == '"') {
      // Setting inArg at the opening quote keeps "" as an empty argument.
      inArg = true;
      ++i;
      bool closed = false;
      while (i < line.size()) {
        const char q = line[i];
        if (q == '"') {
          closed = true;
          ++i;
          break;
        }
        // Inside quotes a backslash escapes only ", `, $ or \; before any other character both
        // characters are kept.
        if (q == '\\' && i + 1 < line.size() && kEscapedInQuotes.find(line[i + 1]) != std::string_view::npos) {
          current.push_back(line[i + 1]);
          i += 2;
        } else if (q == '%' && i + 1 < line.size() && line[i + 1] == '%') {
          current.push_back('%');
          i += 2;
        } else {
          current.push_back(q);
          ++i;
        }
      }
      // An unterminated quote makes the whole value unparseable, which isEnabled reads as not
      // enabled.
      if (!closed) return std::nullopt;
    } else if (c == '%') {
      // Outside quotes "%%" becomes '%'; any other '%x' is skipped without starting an argument,
      // and a lone '%' at the end also ends the loop, because i passes the size.
      if (i + 1 < line.size() && line[i + 1] == '%') {
        current.push_back('%');
        inArg = true;
      }
      i += 2;  // a field code (%f, %U, ...) stands for nothing here
    } else {
      current.push_back(c);
      inArg = true;
      ++i;
    }
  }
  // Adds the last argument when the line ends without a trailing blank.
  if (inArg) args.push_back(std::move(current));
  return args;
}

// An empty directory leaves entryPath_ empty, and isEnabled, registerApp and unregisterApp each
// check for that first.
XdgAutostartService::XdgAutostartService(fs::path autostartDirectory, fs::path executable)
    : directory_(std::move(autostartDirectory)), executable_(std::move(executable)) {
  if (!directory_.empty()) entryPath_ = directory_ / kAutostartEntryName;
}

fs::path XdgAutostartService::defaultAutostartDirectory() {
  // Only absolute values count; a relative XDG_CONFIG_HOME or HOME falls through to the next
  // source, and the password database comes last.
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg == '/') return fs::path(xdg) / "autostart";
  if (const char* home = std::getenv("HOME"); home && *home == '/') return fs::path(home) / ".config" / "autostart";
  if (const passwd* user = ::getpwuid(::getuid()); user && user->pw_dir && *user->pw_dir == '/') {
    return fs::path(user->pw_dir) / ".config" / "autostart";
  }
  return {};  // nowhere to register; registerApp() says so
}

fs::path XdgAutostartService::currentExecutable() {
  std::error_code ec;
  // Any error gives an empty path, which registerApp reports and isEnabled reads as disabled.
  fs::path path = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  // After an update replaced the binary the link reads "<path> (deleted)";
  // the next login should start what is at the path now.
  constexpr std::string_view deleted = " (deleted)";
  const std::string text = path.string();
  // The suffix is stripped only when no file exists under the full text, so a file whose real name
  // ends in " (deleted)" keeps its name.
  if (text.size() > deleted.size() && text.compare(text.size() - deleted.size(), deleted.size(), deleted) == 0 &&
      !fs::exists(path, ec)) {
    path = text.substr(0, text.size() - deleted.size());
  }
  return path;
}

std::string XdgAutostartService::entryText() const {
  // Exec holds only the executable, as a one-element argv; isEnabled compares the first parsed
  // argument with that same string.
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Quorvane\n"
         "Exec=" + desktopExecValue({executable_.string()}) + "\n";
}

bool XdgAutostartService::isEnabled() const {
  if (entryPath_.empty() || executable_.empty()) return false;
  std::error_code ec;
  // is_regular_file follows links; a missing file or a folder at this path reads as disabled.
  if (!fs::is_regular_file(entryPath_, ec)) return false;
  std::ifstream in(entryPath_, std::ios::binary);
  if (!in) return false;
  std::stringstream buffer;
  buffer << in.rdbuf();
  const auto entry = readDesktopEntry(buffer.str());
  // A missing Exec means disabled; only the exact text "true" hides the entry, so any other Hidden
  // value leaves it enabled.
  if (!entry.exec || entry.hidden == "true") return false;
  const auto argv = parseDesktopExecValue(*entry.exec);
  // Arguments after the first are not checked, and the comparison is by text, so another spelling
  // of the same program's path reads as disabled.
  return argv && !argv->empty() && argv->front() == executable_.string();
}

std::optional<std::string> XdgAutostartService::registerApp() {
  if (entryPath_.empty()) return std::string("No autostart folder: neither XDG_CONFIG_HOME nor a home folder is known");
  if (executable_.empty()) return std::string("The path of the running program is unknown");
  std::error_code ec;
  fs::create_directories(directory_, ec);
  // If no error code is set but the path is still not a folder, the text of ENOTDIR is given as
  // the reason.
  if (ec || !fs::is_directory(directory_, ec)) {
    return "Cannot create the folder " + directory_.string() + ": " +
           (ec ? ec.message() : std::string(std::strerror(ENOTDIR)));
  }
  return writeAtomically(entryPath_, entryText());
}

std::optional<std::string> XdgAutostartService::unregisterApp() {
  // Without an autostart folder there is nothing to remove, so this counts as success.
  if (entryPath_.empty()) return std::nullopt;
  std::error_code ec;
  // With an error_code, removing a missing file sets no error, so unregistering twice succeeds.
  fs::remove(entryPath_, ec);
  if (ec) return "Cannot remove " + entryPath_.string() + ": " + ec.message();
  return std::nullopt;
}

// Built on the first call from the environment and /proc/self/exe; initialization of a
// function-local static runs only once.
LaunchAtLoginManager& LaunchAtLoginManager::shared() {
  // Never destroyed, like every service.
  static auto* manager = new LaunchAtLoginManager(XdgAutostartService::defaultAutostartDirectory(),
                                                  XdgAutostartService::currentExecutable());
  return *manager;
}

// Delegates to the service constructor, so both constructors end in refreshStatus.
LaunchAtLoginManager::LaunchAtLoginManager(fs::path autostartDirectory, fs::path executable, LogSink log)
    : LaunchAtLoginManager(std::make_unique<XdgAutostartService>(std::move(autostartDirectory), std::move(executable)),
                           std::move(log)) {}

LaunchAtLoginManager::LaunchAtLoginManager(std::unique_ptr<LoginItemService> service, LogSink log)
    : service_(std::move(service)), log_(std::move(log)) {
  // Reads the file once, so isEnabled matches it as soon as the manager exists.
  refreshStatus();
}

void LaunchAtLoginManager::refreshStatus() { isEnabled.set(service_->isEnabled()); }

void LaunchAtLoginManager::setEnabled(bool enabled) {
  // Compares against the file, not against isEnabled. For example, with enabled true and the entry
  // already present, neither branch runs, and the state is still read again and published as true.
  const bool current = service_->isEnabled();
  std::optional<std::string> failure;
  if (enabled && !current) {
    failure = service_->registerApp();
  } else if (!enabled && current) {
    failure = service_->unregisterApp();
  }
  // On failure isEnabled is not read again, so it keeps its previous value.
  if (failure) {
    log(LogLevel::error, "Failed to update LaunchAtLogin: " + *failure);
    return;
  }
  // Report what the system holds now, not what was asked for: they differ
  // when the system accepted the request but did not act on it. set() (not
  // setIfChanged) so a toggle the user flipped is put back in either case.
  const bool now = service_->isEnabled();
  isEnabled.set(now);
  log(LogLevel::info, std::string("LaunchAtLogin state updated: ") + (now ? "true" : "false"));
  // Covers a call that reported success but whose result still reads back differently from the
  // request.
  if (now != enabled) {
    log(LogLevel::warning, std::string("LaunchAtLogin requested ") + (enabled ? "true" : "false") +
                               " but the system reports " + (now ? "true" : "false"));
  }
}

void LaunchAtLoginManager::log(LogLevel level, const std::string& message) const {
  // An injected sink takes every message; otherwise the level chooses the process-wide logging
  // function.
  if (log_) {
    log_(level, message);
    return;
  }
  switch (level) {
    case LogLevel::debug: logDebug(message); break;
    case LogLevel::info: logInfo(message); break;
    case LogLevel::warning: logWarning(message); break;
    case LogLevel::error: logError(message); break;
  }
}

}  // namespace quorvane
