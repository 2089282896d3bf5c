// The buffers of the frame path: built Data packets and received frames on
// their way between threads, reused so that a warm path does not allocate.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

namespace lumo::client {

// Allocates without clearing: a packet or frame buffer is written in full
// right after it grows, so clearing it first would be wasted work per frame.
template <typename T>
struct UninitializedAllocator : std::allocator<T> {
    template <typename U>
    struct rebind {
        using other = UninitializedAllocator<U>;
    };
    using std::allocator<T>::allocator;
    template <typename U>
    void construct(U* p) noexcept {
        ::new (static_cast<void*>(p)) U;
    }
    template <typename U, typename... Args>
    void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
};
// A built Data packet or a received frame on its way between threads.
using Packet = std::vector<uint8_t, UninitializedAllocator<uint8_t>>;

// A buffer from `spares`, or a new one: buffers that go round keep their
// memory, so the frame path does not allocate once it is warm.
inline Packet TakeBuffer(std::vector<Packet>& spares) {
    if (spares.empty()) return {};
    Packet p = std::move(spares.back());
    spares.pop_back();
    return p;
}

}  // namespace lumo::client
