// Data compiled into the library from resources/ by the build (a generated source holding the bytes).
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

// The bytes of the embedded resource of this name, compared without regard to case
// ("Resource_DICOMtags" finds the compressed data dictionary); an empty span with a null data pointer when
// there is no such resource.
std::span<const std::uint8_t> FindResource(std::u16string_view name);
