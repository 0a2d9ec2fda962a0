// The plug-in's C++ allocations come from a heap of its own rather than the
// C runtime's, which every module of the process shares. Linked into the DLL
// only, like its entry point.
//
// When the process ends, the system first ends every other thread wherever
// it is, and host threads inside the plug-in are allocating most of the time:
// one ended inside the shared heap leaves it locked, or its lock's waiters
// half queued, for good. The C runtime then frees from that heap as it is
// told of the end (Wine's, and that of every library built as this one is),
// and the process never ends. Threads ended inside this heap harm nobody:
// the plug-in's exit path allocates nothing, and no one else uses it.
//
// The heap is never destroyed: what is still allocated when the process ends
// is the system's to take back, as with the C runtime's.
#include <windows.h>

#include <cstddef>
#include <new>

namespace {

// Constant-initialised: a static constructor anywhere may allocate first.
void* volatile moduleHeap = nullptr;

HANDLE heap() noexcept {
    if (void* existing = moduleHeap) return existing;
    HANDLE made = ::HeapCreate(0, 0, 0);
    if (made == nullptr) return nullptr;
    // Two first allocations at once: one heap is kept.
    if (void* other = ::InterlockedCompareExchangePointer(&moduleHeap, made, nullptr)) {
        ::HeapDestroy(made);
        return other;
    }
    return made;
}

void* allocate(std::size_t size) {
    for (;;) {
        HANDLE from = heap();
        if (from != nullptr) {
            if (void* block = ::HeapAlloc(from, 0, size == 0 ? 1 : size)) return block;
        }
        std::new_handler handler = std::get_new_handler();
        if (handler == nullptr) throw std::bad_alloc();
        handler();
    }
}

void release(void* block) noexcept {
    // Only this heap's blocks reach here, so it exists.
    if (block != nullptr) ::HeapFree(moduleHeap, 0, block);
}

}  // namespace

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }

void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return allocate(size);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return allocate(size);
    } catch (...) {
        return nullptr;
    }
}

void operator delete(void* block) noexcept { release(block); }
void operator delete[](void* block) noexcept { release(block); }
void operator delete(void* block, std::size_t) noexcept { release(block); }
void operator delete[](void* block, std::size_t) noexcept { release(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { release(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { release(block); }
