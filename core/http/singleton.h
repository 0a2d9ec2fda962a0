// The shared instance of a class, made on first use and destroyed only when
// the library's lifetime code asks for it, never by a static destructor.
#pragma once

#include <memory>

#include "base/mutex.h"
#include "base/never_destroyed.h"

namespace VORA::Core {

template <class T>
class Singleton {
public:
    // Concurrent first callers wait for the one that creates the instance.
    // When construction throws, nothing is stored and the next call tries again.
    static std::shared_ptr<T> getInstance() {
        Slot& slot = theSlot();
        Base::MutexLock lock(slot.lock);
        if (slot.instance == nullptr) slot.instance = std::shared_ptr<T>(new T());
        return slot.instance;
    }

    // Drops the stored instance; it is destroyed once its last user lets go.
    // A later getInstance makes a new one.
    static void destroyInstance() {
        std::shared_ptr<T> doomed;
        {
            Slot& slot = theSlot();
            Base::MutexLock lock(slot.lock);
            doomed.swap(slot.instance);
        }
    }

protected:
    Singleton() = default;
    ~Singleton() = default;

private:
    struct Slot {
        Base::Mutex lock;
        std::shared_ptr<T> instance GUARDED_BY(lock);
    };

    // Never destroyed, so unload order is the lifetime code's alone; once
    // destroyInstance has run it owns no memory.
    static Slot& theSlot() {
        static Platform::NeverDestroyed<Slot> slot;
        return slot.get();
    }
};

}  // namespace VORA::Core
