// Lower-case hexadecimal, the text form of every byte string the program stores or sends.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace keldrin {

std::string HexEncode(std::span<const uint8_t> bytes);

// Accepts upper- and lower-case digits; nullopt for an odd length or any other character.
std::optional<std::vector<uint8_t>> HexDecode(std::string_view text);

}  // namespace keldrin
