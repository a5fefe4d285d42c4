// The library's four memory block functions. Every block the library hands across its interface
// (records, value texts, loaded buffers, offset lists) comes from these and is given back with
// ReleaseBlock by whoever receives it.
#pragma once

#include <cstddef>
#include <cstdint>

// A block of at least size bytes, rounded up to a multiple of 4; nullptr when memory is short.
void* AllocBlock(std::size_t size);
// As AllocBlock, but zero-filled.
void* AllocZeroBlock(std::size_t size);
// Resizes block, keeping its content; an absent block is allocated; size 0 releases it and gives nullptr.
// On failure the old block stays valid and nullptr is returned.
void* ResizeBlock(void* block, std::size_t size);
// Releases block: 1, or 0 for an absent block.
int ReleaseBlock(void* block);

// Owns a block from AllocBlock inside the library; released when it goes out of scope.
class BlockPtr {
  public:
    BlockPtr() = default;
    explicit BlockPtr(void* block) : block_(block) {}
    BlockPtr(const BlockPtr&) = delete;
    BlockPtr& operator=(const BlockPtr&) = delete;
    BlockPtr(BlockPtr&& other) noexcept : block_(other.release()) {}
    BlockPtr& operator=(BlockPtr&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    ~BlockPtr() { ReleaseBlock(block_); }

    std::uint8_t* get() const { return static_cast<std::uint8_t*>(block_); }
    char* chars() const { return static_cast<char*>(block_); }
    explicit operator bool() const { return block_ != nullptr; }
    void* release() {
        void* block = block_;
        block_ = nullptr;
        return block;
    }
    void reset(void* block = nullptr) {
        if (block != block_) ReleaseBlock(block_);
        block_ = block;
    }

  private:
    void* block_ = nullptr;
};
