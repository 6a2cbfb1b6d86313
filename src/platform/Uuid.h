#pragma once
#include <string>

namespace quorvane {
// A new random (version 4) UUID in upper-case standard text form.
std::string newUUIDString();
// True for text of the form XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX (hex digits).
bool isUUIDString(const std::string& text);
}  // namespace quorvane
