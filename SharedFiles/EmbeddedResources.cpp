/*
 * Looks up data compiled into the program by name, matching ASCII letters without regard to case,
 * in a fixed table that pairs each name with its bytes, its size and, for a data dictionary, its
 * prebuilt tables. Both public lookups go through Find, so an unknown name gives an empty span or
 * nullptr.
 */
#include "EmbeddedResources.h"

#include "DICOMDataDictionary.h"

#include <cstddef>

extern const unsigned char ResourceDICOMtagsData[];
extern const std::size_t ResourceDICOMtagsSize;
extern const CompiledDictionary CompiledDICOMtags;

namespace {

struct Resource {
    std::u16string_view name; // upper case
    const unsigned char* data;
    // Held as a pointer to the extern constant, so the size is read at lookup time and not when
    // the table is built.
    const std::size_t* size;
    const CompiledDictionary* compiled; // the dictionary's tables, for a dictionary
};

const Resource Resources[] = {
    {u"RESOURCE_DICOMTAGS", ResourceDICOMtagsData, &ResourceDICOMtagsSize, &CompiledDICOMtags},
};

char16_t UpperCaseASCII(char16_t c) {
    return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - 32) : c;
}

bool EqualIgnoringCase(std::u16string_view a, std::u16string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (UpperCaseASCII(a[i]) != UpperCaseASCII(b[i])) return false;
    return true;
}

const Resource* Find(std::u16string_view name) {
    for (const Resource& resource : Resources)
        if (EqualIgnoringCase(name, resource.name)) return &resource;
    return nullptr;
}

} // namespace

std::span<const std::uint8_t> FindResource(std::u16string_view name) {
    const Resource* resource = Find(name);
    if (!resource) return {};
    return {reinterpret_cast<const std::uint8_t*>(resource->data), *resource->size};
}

const CompiledDictionary* FindCompiledDictionary(std::u16string_view name) {
    const Resource* resource = Find(name);
    return resource ? resource->compiled : nullptr;
}
