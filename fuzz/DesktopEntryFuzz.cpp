// The XDG autostart entry that starts the application at login. It sits in
// the user's autostart folder, where anything may change it; the application
// reads it back to show whether launch at login is on.
//
// Input: arguments separated by "\x1f"; the first is also the executable.
// The whole input is also tried as the entry file itself.
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "FuzzQuiet.h"
#include "FuzzSupport.h"
#include "model/LaunchAtLoginManager.h"

using namespace quorvane;
namespace fs = std::filesystem;

namespace {

const fs::path& folder() {
  static const fs::path made = fuzz::scratchFolder("autostart");
  return made;
}

void writeFile(const fs::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool ready = fuzz::quietProcess();
  (void)ready;
  const std::string_view whole(reinterpret_cast<const char*>(data), size);
  fuzz::InputReader input(data, size);
  std::vector<std::string> argv;
  while (!input.empty() && argv.size() < 8) argv.emplace_back(input.piece());

  // Written, then read back: the same arguments.
  const auto parsed = parseDesktopExecValue(desktopExecValue(argv));
  FUZZ_CHECK(parsed.has_value());
  FUZZ_CHECK(*parsed == argv);
  (void)parseDesktopExecValue(whole);

  const fs::path executable = argv.empty() ? fs::path("/usr/bin/quorvane") : fs::path(argv.front());
  if (executable.empty() || executable.string().find('\0') != std::string::npos) return 0;
  XdgAutostartService service(folder(), executable);

  // The entry this application writes says it is on.
  writeFile(service.entryPath(), service.entryText());
  FUZZ_CHECK(service.isEnabled());

  // Any other content: on only when its Exec line starts this executable.
  writeFile(service.entryPath(), whole);
  if (service.isEnabled()) {
    FUZZ_CHECK(whole.find("[Desktop Entry]") != std::string_view::npos);
    FUZZ_CHECK(whole.find("Exec") != std::string_view::npos);
  }
  return 0;
}
