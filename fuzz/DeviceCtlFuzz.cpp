// The document `devicectl list devices --json-output` writes, read into
// profiles. The tool is Apple's, its layout has changed between releases, and
// it may print text before the document: every shape must give profiles or an
// error, never an escaped exception.
#include <nlohmann/json.hpp>

#include <string>

#include "FuzzQuiet.h"
#include "FuzzSupport.h"
#include "discovery/CoreDeviceMonitor.h"

using namespace quorvane;

namespace {

CoreDeviceMonitor::DeviceListResult parse(const Bytes& bytes) {
  try {
    return CoreDeviceMonitor::parseDeviceCtlJSON(bytes);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "parseDeviceCtlJSON threw: %s\n", e.what());
    FUZZ_CHECK(!"parseDeviceCtlJSON lets no exception escape");
  }
  return {};
}

// A profile from the scan is stored as it is: its stored form must read back
// as the same profile.
void checkStoredFormReadsBack(const PairedDevice& device) {
  std::string text;
  try {
    text = device.toJSON().dump();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "dump threw: %s\n", e.what());
    FUZZ_CHECK(!"a scanned profile holds only texts that came from parsed JSON, so valid UTF-8");
  }
  const auto json = nlohmann::json::parse(text, nullptr, false);
  FUZZ_CHECK(!json.is_discarded());
  const auto decoded = PairedDevice::fromJSON(json);
  FUZZ_CHECK(decoded.value.has_value());
  FUZZ_CHECK(*decoded.value == device);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool ready = fuzz::quietProcess();
  (void)ready;
  const Bytes bytes(data, data + size);
  const auto result = parse(bytes);
  if (result.error) {
    FUZZ_CHECK(result.devices.empty());
    FUZZ_CHECK(!result.error->description.empty());
    return 0;
  }
  for (const auto& device : result.devices) {
    FUZZ_CHECK(device.reality == DeviceReality::physical);
    FUZZ_CHECK(device.targetPort == kDefaultDevicePort);
    FUZZ_CHECK(device.id == device.udid + "-manual");
    FUZZ_CHECK(device.activeIPType == DeviceIPType::manual);
    FUZZ_CHECK(device.lanIP.empty() && device.manualIP.empty());
    FUZZ_CHECK(!device.potentialHostnames.empty());
    checkStoredFormReadsBack(device);
  }

  // Whatever the tool printed before its document is skipped: a line of text
  // in front of a document gives the same profiles.
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first != std::string_view::npos && text[first] == '{' && fuzz::isStrictUtf8(text) &&
      !nlohmann::json::parse(text, nullptr, false).is_discarded()) {
    const std::string noisy = "devicectl: note: the tool is warming up\n" + std::string(text);
    const auto again = parse(Bytes(noisy.begin(), noisy.end()));
    FUZZ_CHECK(!again.error);
    FUZZ_CHECK(again.devices.size() == result.devices.size());
    for (std::size_t i = 0; i < again.devices.size(); ++i) {
      // Not the UDID: a device without any identifier gets a fresh one each time.
      const auto& a = again.devices[i];
      const auto& b = result.devices[i];
      FUZZ_CHECK(a.name == b.name && a.marketingName == b.marketingName && a.osVersion == b.osVersion &&
                 a.state == b.state);
    }
  }
  return 0;
}
