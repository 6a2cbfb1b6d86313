/*
 * Makes version 4 UUID text from 16 random bytes, and checks whether text has the 8-4-4-4-12
 * hex-digit layout with dashes.
 */
#include "platform/Uuid.h"

#include <sys/random.h>

#include <array>
#include <cctype>
#include <cstdint>
#include <random>

namespace quorvane {

std::string newUUIDString() {
  std::array<std::uint8_t, 16> bytes{};
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    const auto got = getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    // If getrandom fails or returns nothing, the whole array is refilled from std::random_device,
    // and any bytes already read are overwritten.
    if (got <= 0) {
      std::random_device device;
      for (auto& b : bytes) b = static_cast<std::uint8_t>(device());
      break;
    }
    filled += static_cast<std::size_t>(got);
  }
  // Forces the high nibble of byte 6 to 4 (the version) and the top two bits of byte 8 to binary
  // 10 (the variant); for example, 0xFF becomes 0x4F and 0xBF.
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string text;
  text.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // A dash goes before bytes 4, 6, 8 and 10, giving groups of 8, 4, 4, 4 and 12 digits (36
    // characters).
    if (i == 4 || i == 6 || i == 8 || i == 10) text.push_back('-');
    text.push_back(hex[bytes[i] >> 4]);
    text.push_back(hex[bytes[i] & 0x0F]);
  }
  return text;
}

bool isUUIDString(const std::string& text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (text[i] != '-') return false;
    } else if (!std::isxdigit(static_cast<unsigned char>(text[i]))) {
      return false;
    }
  }
  return true;
}

}  // namespace quorvane
