/*
 * Serves the library's blocks from the C heap: a size above 2^46 bytes gives nullptr, and each
 * size is rounded up to a multiple of 4, with size 0 taking 4 bytes when allocating.
 */
#include "MemoryBlocks.h"

#include <cstdlib>
#include <cstring>

namespace {
std::size_t RoundUp4(std::size_t size) {
    // Adding 3 and clearing the two low bits rounds up: 5 gives 8, 8 stays 8.
    return (size + 3) & ~static_cast<std::size_t>(3);
}
constexpr std::size_t kMaxBlock = static_cast<std::size_t>(1) << 46;
} // namespace

void* AllocBlock(std::size_t size) {
    if (size > kMaxBlock) return nullptr;
    return std::malloc(RoundUp4(size == 0 ? 4 : size));
}

void* AllocZeroBlock(std::size_t size) {
    if (size > kMaxBlock) return nullptr;
    return std::calloc(1, RoundUp4(size == 0 ? 4 : size));
}

void* ResizeBlock(void* block, std::size_t size) {
    // Size 0 releases the block here rather than passing 0 to realloc.
    if (size == 0) {
        std::free(block);
        return nullptr;
    }
    if (size > kMaxBlock) return nullptr;
    return std::realloc(block, RoundUp4(size));
}

int ReleaseBlock(void* block) {
    if (block == nullptr) return 0;
    std::free(block);
    return 1;
}
