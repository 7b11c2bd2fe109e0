#pragma once

// Handle tables of the flat interface: small integers instead of pointers.
// One Slot is one entry; the table is the pair of static members. A table
// never owns what its entries point to.

#include <tarvo/Export.h>

#include <cassert>
#include <cstdint>
#include <vector>

namespace tarvoflat TARVO_HIDDEN {

template <class T> class Slot {
public:
    static int addValue(T value);
    // Null for a negative, out-of-range or released handle.
    static T getValue(int handle);
    static void clearValue(int handle);

    bool valid;
    union {
        T value;
        std::int32_t nextFree;
    };

    // Storage is defined once per table with TARVO_FLAT_SLOT_STORAGE, so
    // that the module controls the order of initialisation.
    static std::vector<Slot> slots;
    static std::int32_t firstFree;

private:
    static bool inRange(int handle)
    {
        // Negative handles wrap to huge values and fail the same comparison.
        return static_cast<std::uint64_t>(static_cast<std::int64_t>(handle)) < slots.size();
    }

    // Returns the free-list link the entry held.
    std::int32_t take(T v)
    {
        assert(!valid);
        std::int32_t next = nextFree;
        valid = true;
        value = v;
        return next;
    }

    void release()
    {
        assert(valid);
        valid = false;
        nextFree = firstFree;
    }
};

template <class T> int Slot<T>::addValue(T v)
{
    if (firstFree < 0) {
        Slot entry;
        entry.valid = false;
        entry.nextFree = -1;
        entry.take(v);
        slots.push_back(entry);
        return static_cast<int>(slots.size() - 1);
    }
    int handle = firstFree;
    firstFree = slots[static_cast<std::size_t>(handle)].take(v);
    return handle;
}

template <class T> T Slot<T>::getValue(int handle)
{
    if (!inRange(handle))
        return nullptr;
    const Slot& entry = slots[static_cast<std::size_t>(handle)];
    return entry.valid ? entry.value : nullptr;
}

template <class T> void Slot<T>::clearValue(int handle)
{
    if (!inRange(handle))
        return;
    slots[static_cast<std::size_t>(handle)].release();
    firstFree = handle;
}

} // namespace tarvoflat

// Defines the storage of the table for T: empty, head of the free list -1 as
// a constant initial value.
#define TARVO_FLAT_SLOT_STORAGE(T)                                  \
    namespace tarvoflat {                                           \
    template <> std::vector<Slot<T>> Slot<T>::slots{};              \
    template <> std::int32_t Slot<T>::firstFree = -1;               \
    }                                                               \
    static_assert(true, "")
