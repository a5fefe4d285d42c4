// Data compiled into the library from resources/ by the build (generated sources holding the bytes, and
// for the data dictionary its entries as tables).
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

// The bytes of the embedded resource of this name, compared without regard to case
// ("Resource_DICOMtags" finds the compressed data dictionary); an empty span with a null data pointer when
// there is no such resource.
std::span<const std::uint8_t> FindResource(std::u16string_view name);

struct CompiledDictionary;
// The tables the build made from the resource of this name when it is a data dictionary (the entries
// ReadBuffer would give for its bytes), or nullptr.
const CompiledDictionary* FindCompiledDictionary(std::u16string_view name);
