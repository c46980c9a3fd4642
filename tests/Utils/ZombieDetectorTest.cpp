#include <cstdint>
#include <cstring>
#include <new>
#include <string>
#include <type_traits>

#include <gtest/gtest.h>

#include "Support/EssDeath.h"
#include "Utils/ZombieDetector.h"

using Utils::ZombieDetector;

namespace
{
    // Storage in which a detector can be built, destroyed and looked at again, the way a
    // stale pointer sees the memory of a destroyed object.
    struct Slot
    {
        alignas(ZombieDetector) unsigned char bytes[sizeof(ZombieDetector)];

        ZombieDetector* Build(const char* info = nullptr) { return new (bytes) ZombieDetector(info); }
        ZombieDetector* Get() { return std::launder(reinterpret_cast<ZombieDetector*>(bytes)); }
        void Destroy() { Get()->~ZombieDetector(); }
    };

    // The first member of the detector is the block pointer.
    static_assert(std::is_standard_layout_v<ZombieDetector>);

    TEST(ZombieDetector, Signatures)
    {
        EXPECT_EQ(ZombieDetector::MemBlock::c_headerSignature, 37057u);
        EXPECT_EQ(ZombieDetector::MemBlock::c_headerSignature, 0x90C1u);
        EXPECT_EQ(ZombieDetector::MemBlock::c_aliveSignature, 659726u);
        EXPECT_EQ(ZombieDetector::MemBlock::c_aliveSignature, 0xA110Eu);

        ZombieDetector d("ctor");
        const ZombieDetector::MemBlock* b = d.Block();
        ASSERT_NE(b, nullptr);
        EXPECT_TRUE(b->m_captured);
        EXPECT_EQ(b->m_headerSignature, 37057u);
        EXPECT_EQ(b->m_aliveSignature, 659726u);
        EXPECT_EQ(b->m_pOwner, &d);
        d.AssertAlive();
        d.AssertAlive("call site");
    }

    TEST(ZombieDetector, DestructionWipesTheAliveSignature)
    {
        Slot s;
        const ZombieDetector::MemBlock* b = s.Build()->Block();
        s.Destroy();
        // The block lives on in the detector pool: reading it is defined.
        EXPECT_EQ(b->m_aliveSignature, 0u);
        EXPECT_EQ(b->m_headerSignature, 37057u);
    }

    TEST(ZombieDetector, DestroyedDetectorHasNullBlock)
    {
        Slot s;
        s.Build();
        s.Destroy();
        EXPECT_ESS_FATAL(s.Get()->AssertAlive(), "Zombie detected! MemInfo: Null memory block");
    }

    TEST(ZombieDetector, StaleObjectSeesBadAliveSignature)
    {
        Slot s;
        s.Build();
        unsigned char stale[sizeof(ZombieDetector)];
        std::memcpy(stale, s.bytes, sizeof stale);
        s.Destroy();
        std::memcpy(s.bytes, stale, sizeof stale);   // the object's memory was not overwritten
        EXPECT_ESS_FATAL(s.Get()->AssertAlive("OnRtp"),
                         "Zombie detected! MemInfo: Bad alive signature; Assert Info: OnRtp");
    }

    TEST(ZombieDetector, CorruptedBlockPointer)
    {
        Slot s;
        s.Build("Factory");
        std::uintptr_t p;
        std::memcpy(&p, s.bytes, sizeof p);
        // Set a bit the captured address does not have (which bits are free depends on the allocator).
        std::uintptr_t bad = p;
        for (int bit = 3; bit < 63 && bad == p; ++bit)
            if (((p >> bit) & 1) == 0) bad = p | (std::uintptr_t(1) << bit);
        std::memcpy(s.bytes, &bad, sizeof bad);
        EXPECT_ESS_FATAL(s.Get()->AssertAlive(),
                         "Zombie detected! MemInfo: Bad pointer to block; Ctor Info: Factory\n");
        std::memcpy(s.bytes, &p, sizeof p);
        s.Destroy();
    }

    TEST(ZombieDetector, CopiedObjectHasADifferentOwner)
    {
        Slot a;
        a.Build();
        Slot copy;
        std::memcpy(copy.bytes, a.bytes, sizeof copy.bytes);
        EXPECT_ESS_FATAL(copy.Get()->AssertAlive(), "Zombie detected! MemInfo: Different owner\n");
        a.Destroy();
    }

    struct TextCase
    {
        const char* ctorInfo;
        const char* assertInfo;
        const char* expected;
    };

    class ZombieDetectorText : public ::testing::TestWithParam<TextCase> {};

    TEST_P(ZombieDetectorText, FailureText)
    {
        const TextCase& c = GetParam();
        Slot s;
        s.Build(c.ctorInfo);
        s.Destroy();
        // The full text shows the message between ">>>" and "<<<".
        EXPECT_ESS_FATAL(s.Get()->AssertAlive(c.assertInfo), std::string("\n>>>\n") + c.expected + "\n<<<\n");
    }

    INSTANTIATE_TEST_SUITE_P(
        Table, ZombieDetectorText,
        ::testing::Values(
            TextCase{nullptr, nullptr, "Zombie detected! MemInfo: Null memory block"},
            TextCase{"Codec", nullptr, "Zombie detected! MemInfo: Null memory block; Ctor Info: Codec"},
            TextCase{nullptr, "Put", "Zombie detected! MemInfo: Null memory block; Assert Info: Put"},
            TextCase{"Codec", "Put", "Zombie detected! MemInfo: Null memory block; Ctor Info: Codec; Assert Info: Put"}));

    struct ValidateCase
    {
        const char* name;
        bool captured;
        std::uint32_t header;
        std::uint32_t alive;
        bool sameOwner;
        const char* reason;     // nullptr: valid
    };

    class ZombieDetectorValidate : public ::testing::TestWithParam<ValidateCase> {};

    TEST_P(ZombieDetectorValidate, Reasons)
    {
        const ValidateCase& c = GetParam();
        ZombieDetector owner;
        ZombieDetector other;
        ZombieDetector::MemBlock b;
        b.m_captured = c.captured;
        b.m_headerSignature = c.header;
        b.m_aliveSignature = c.alive;
        b.m_pOwner = c.sameOwner ? &owner : &other;
        std::string reason = "unchanged";
        EXPECT_EQ(b.Validate(&owner, &reason), c.reason == nullptr);
        EXPECT_EQ(reason, c.reason == nullptr ? "unchanged" : c.reason);
        EXPECT_EQ(b.Validate(&owner, nullptr), c.reason == nullptr);
    }

    INSTANTIATE_TEST_SUITE_P(
        Table, ZombieDetectorValidate,
        ::testing::Values(ValidateCase{"Valid", true, 37057, 659726, true, nullptr},
                          ValidateCase{"NotCaptured", false, 37057, 659726, true, "Not captured!"},
                          ValidateCase{"NotCapturedFirst", false, 0, 0, false, "Not captured!"},
                          ValidateCase{"Header", true, 37056, 659726, true, "Bad header signature"},
                          ValidateCase{"HeaderBeforeAlive", true, 0, 0, false, "Bad header signature"},
                          ValidateCase{"Alive", true, 37057, 0, true, "Bad alive signature"},
                          ValidateCase{"AliveBeforeOwner", true, 37057, 1, false, "Bad alive signature"},
                          ValidateCase{"Owner", true, 37057, 659726, false, "Different owner"}),
        [](const auto& info) { return std::string(info.param.name); });

    TEST(ZombieDetector, CapturePreconditions)
    {
        ZombieDetector owner;
        ZombieDetector::MemBlock b;
        EXPECT_ESS_ASSERT(b.Capture(nullptr), "pOwner != 0");
        EXPECT_TRUE(b.Capture(&owner));
        EXPECT_ESS_ASSERT(b.Capture(&owner), "!m_captured");
        EXPECT_ESS_ASSERT(b.Validate(nullptr, nullptr), "pOwner != 0");

        // A block that still names the owner is a collision, not a capture.
        ZombieDetector::MemBlock stale;
        stale.m_pOwner = &owner;
        EXPECT_FALSE(stale.Capture(&owner));
        EXPECT_FALSE(stale.m_captured);
    }

    TEST(ZombieDetector, SameAddressGetsAnotherBlock)
    {
        Slot s;
        const ZombieDetector::MemBlock* first = s.Build()->Block();
        s.Destroy();
        std::uint32_t before = ZombieDetector::CollisionCount();
        // The pool hands out the freed block first; it names this address as its owner.
        const ZombieDetector::MemBlock* second = s.Build()->Block();
        EXPECT_NE(second, first);
        EXPECT_EQ(ZombieDetector::CollisionCount(), before + 1);
        EXPECT_EQ(second->m_pOwner, s.Get());
        s.Get()->AssertAlive();
        s.Destroy();

        // Many rounds at one address never reach the collision limit.
        for (int i = 0; i < 200; ++i)
        {
            s.Build()->AssertAlive();
            s.Destroy();
        }
    }

    TEST(ZombieDetector, OldBlockReusedByAnotherDetector)
    {
        Slot a;
        a.Build();
        unsigned char stale[sizeof(ZombieDetector)];
        std::memcpy(stale, a.bytes, sizeof stale);
        const ZombieDetector::MemBlock* block = a.Get()->Block();
        a.Destroy();
        Slot b;
        ZombieDetector* other = b.Build();
        ASSERT_EQ(other->Block(), block);     // the freed block went to a detector elsewhere
        std::memcpy(a.bytes, stale, sizeof stale);
        EXPECT_ESS_FATAL(a.Get()->AssertAlive(), "Zombie detected! MemInfo: Different owner\n");
        b.Destroy();
    }
}
