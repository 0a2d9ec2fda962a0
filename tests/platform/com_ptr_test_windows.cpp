// The owned COM reference: every reference it takes is given back once, and
// none it did not take. A counting object stands in for a system interface.
#include "platform/windows/com_ptr.h"

#include <gtest/gtest.h>

#include <windows.h>
#include <unknwn.h>

#include <utility>

namespace {

using VORA::Platform::ComPtr;

// Starts with the one reference its creator owns, as a COM call returns it.
class Counted : public IUnknown {
public:
    // COM wants the out pointer null when the interface is refused.
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** out) override {
        *out = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++references; }
    // Unlike a usual COM object this does not delete itself at zero: the tests keep it on the
    // stack and read the count afterwards.
    ULONG STDMETHODCALLTYPE Release() override { return --references; }

    ULONG references = 1;
};

TEST(ComPtrTest, AdoptTakesOverTheReferenceAndShareAddsOne) {
    Counted object;
    {
        const ComPtr<Counted> adopted = ComPtr<Counted>::adopt(&object);
        EXPECT_EQ(object.references, 1u);
        EXPECT_EQ(adopted.get(), &object);
        {
            // The count goes from 1 to 2 here, back to 1 when `shared` ends, and to 0 when
            // `adopted` does.
            const ComPtr<Counted> shared = ComPtr<Counted>::share(&object);
            EXPECT_EQ(object.references, 2u);
        }
        EXPECT_EQ(object.references, 1u);
    }
    EXPECT_EQ(object.references, 0u);
}

TEST(ComPtrTest, CopiesAddAReferenceAndMovesDoNot) {
    Counted object;
    ComPtr<Counted> first = ComPtr<Counted>::adopt(&object);
    ComPtr<Counted> copy(first);
    EXPECT_EQ(object.references, 2u);
    ComPtr<Counted> moved(std::move(copy));
    EXPECT_EQ(object.references, 2u);
    EXPECT_FALSE(copy);

    // Assignment gives back what the target held.
    Counted other;
    ComPtr<Counted> target = ComPtr<Counted>::adopt(&other);
    // `other` loses its only reference, while `object` is now held by `first`, `moved` and
    // `target`.
    target = first;
    EXPECT_EQ(other.references, 0u);
    EXPECT_EQ(object.references, 3u);
    // The target gives back its own reference and takes the one `moved` had, so 3 becomes 2
    // although both name the same object.
    target = std::move(moved);
    EXPECT_EQ(object.references, 2u);

    // A self-assignment that released or emptied the target would show below as a lower count or a
    // null pointer.
    ComPtr<Counted>& alias = target;
    target = alias;
    target = std::move(alias);
    EXPECT_EQ(object.references, 2u) << "assigning to itself changed the count";
    EXPECT_EQ(target.get(), &object);
    target.reset();
    first.reset();
    EXPECT_EQ(object.references, 0u);
}

TEST(ComPtrTest, PutReleasesWhatWasHeldBeforeTheCallFillsIt) {
    Counted old;
    Counted fresh;
    ComPtr<Counted> pointer = ComPtr<Counted>::adopt(&old);
    // The call overwrites the pointer's own slot, so a reference still held there would be lost
    // without a release.
    Counted** out = pointer.put();
    EXPECT_EQ(old.references, 0u);
    EXPECT_EQ(*out, nullptr);
    *out = &fresh;  // as a call returns its result
    // Filling the slot adds no reference: the pointer now owns the one `fresh` started with, and
    // putVoid gives that back.
    EXPECT_EQ(pointer.get(), &fresh);

    void** outVoid = pointer.putVoid();
    EXPECT_EQ(fresh.references, 0u);
    EXPECT_EQ(*outVoid, nullptr);
}

TEST(ComPtrTest, DetachGivesTheReferenceUpAndAttachTakesOneOver) {
    Counted object;
    Counted other;
    ComPtr<Counted> pointer = ComPtr<Counted>::adopt(&object);
    // The count stays at 1 and the reference now belongs to `raw`, so resetting the emptied
    // pointer must release nothing.
    Counted* raw = pointer.detach();
    EXPECT_EQ(raw, &object);
    EXPECT_FALSE(pointer);
    pointer.reset();
    EXPECT_EQ(object.references, 1u) << "a detached reference was released";

    pointer.attach(raw);
    EXPECT_EQ(object.references, 1u);
    // Attaching over a held object releases that one, 1 to 0, and takes `other` as it is, without
    // adding to its count.
    pointer.attach(&other);
    EXPECT_EQ(object.references, 0u);
    EXPECT_EQ(other.references, 1u);
}

}  // namespace
