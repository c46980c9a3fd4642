/*
 * Tests the hook table on a simulated address space and the process-wide functions on live code.
 * FakeCodeSpace supplies what HookTable asks of its surroundings: readable code, patching, and
 * freezing threads whose instruction pointers may be moved. A hook goes through Initialize, then
 * CreateHook, which prepares a trampoline and leaves the target alone, then EnableHook, which
 * freezes, patches and unfreezes. The tests compare the target's bytes with a jump computed by
 * Jump. The process-wide functions cannot be reset, so they are checked in a child process.
 */
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "WinEmu/ApiHook.h"

namespace
{
    using ApiHook::Status;

    // IA-32 code in a byte buffer: [Base, Base + Size) is executable, everything else is not.
    // Threads are instruction pointers that Freeze may move.
    class FakeCodeSpace : public ApiHook::ICodeSpace
    {
    public:
        static constexpr std::uint32_t Base = 0x00401000;
        static constexpr std::size_t Size = 4096;

        // The 0xCC fill doubles as filler around the functions, which hooks on very short
        // functions depend on.
        FakeCodeSpace() : mem(Size, 0xCC) {}

        // There is no bounds check: the address must lie in the simulated range, or the pointer
        // leaves the vector.
        std::uint8_t* At(std::uint32_t address) { return mem.data() + (address - Base); }
        void Put(std::uint32_t address, std::vector<std::uint8_t> bytes)
        {
            std::memcpy(At(address), bytes.data(), bytes.size());
        }
        std::vector<std::uint8_t> Get(std::uint32_t address, std::size_t n)
        {
            return std::vector<std::uint8_t>(At(address), At(address) + n);
        }

        // Unsigned wrap-around lets one comparison test both ends: 0x1000 - 0x00401000 becomes
        // 0xFFC00000, far above Size.
        bool IsExecutable(std::uint32_t address) const override { return address - Base < Size; }

        ApiHook::CodeView View(std::uint32_t address) const override
        {
            ApiHook::CodeView v;
            v.code = mem.data() + (address - Base);
            // Only the bytes up to the end of the range may be read, so the view shrinks as the
            // address rises.
            v.size = Size - (address - Base);
            v.address = address;
            // Null when fewer than PatchSize bytes precede the address, since the pointer would
            // otherwise start before the buffer.
            v.above = address - Base >= ApiHook::PatchSize ? v.code - ApiHook::PatchSize : nullptr;
            return v;
        }

        // Trampolines are taken to run at the low 32 bits of their slot's address.
        std::uint32_t AddressOf(const std::uint8_t* slot) const override
        {
            // On a 64-bit host this drops the upper half. That does no harm here, as the value
            // only enters displacement arithmetic and comparisons and the IA-32 bytes are not
            // executed.
            return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(slot));
        }

        bool Patch(std::uint32_t address, const std::uint8_t* bytes, std::size_t n) override
        {
            // Enforces the order Freeze, Patch, Unfreeze for every change the table makes.
            EXPECT_TRUE(frozen) << "code changed while other threads run";
            // Returns before the copy, so a failed call leaves the bytes as they were.
            if (protectFails) return false;
            std::memcpy(At(address), bytes, n);
            return true;
        }

        void Freeze(const std::function<std::uint32_t(std::uint32_t)>& moveIp) override
        {
            ++freezes;
            frozen = true;
            // Every pointer is passed to moveIp and replaced by its answer; a thread that need not
            // move gets its own address back.
            for (std::uint32_t& ip : threadIps) ip = moveIp(ip);
        }

        void Unfreeze() override { frozen = false; }

        std::vector<std::uint8_t> mem;
        std::vector<std::uint32_t> threadIps;
        bool protectFails = false;
        bool frozen = false;
        int freezes = 0;
    };

    std::vector<std::uint8_t> Jump(std::uint32_t from, std::uint32_t to)
    {
        // The displacement counts from the end of the 5-byte jump. From 0x401100 to 0x401800 it is
        // 0x401800 - 0x401105 = 0x6FB, stored as E9 FB 06 00 00.
        const std::uint32_t rel = to - (from + 5);
        return {0xE9, std::uint8_t(rel), std::uint8_t(rel >> 8), std::uint8_t(rel >> 16), std::uint8_t(rel >> 24)};
    }

    // mov edi, edi; push ebp; mov ebp, esp; sub esp, 0x10; ret. Instructions start at offsets 0,
    // 2, 3, 5 and 8, so the first three cover the 5 patched bytes exactly.
    const std::vector<std::uint8_t> Prologue = {0x8B, 0xFF, 0x55, 0x8B, 0xEC, 0x83, 0xEC, 0x10, 0xC3};

    struct ApiHookTable : ::testing::Test
    {
        // Has to be declared before hooks, which is constructed from it; members are initialised
        // in order of declaration.
        FakeCodeSpace code;
        ApiHook::HookTable hooks{code};
        const std::uint32_t target = FakeCodeSpace::Base + 0x100;
        const std::uint32_t replacement = FakeCodeSpace::Base + 0x800;

        void SetUp() override { code.Put(target, Prologue); }
    };
}

TEST_F(ApiHookTable, EveryOperationNeedsInitialize)
{
    std::uint32_t tramp = 0;
    EXPECT_EQ(hooks.CreateHook(target, replacement, &tramp), Status::NotInitialized);
    EXPECT_EQ(hooks.EnableHook(target), Status::NotInitialized);
    // Address 0 stands for all hooks, and even with none present the missing initialisation is
    // reported first.
    EXPECT_EQ(hooks.EnableHook(0), Status::NotInitialized);
    EXPECT_EQ(hooks.Initialize(), Status::Ok);
    EXPECT_EQ(hooks.Initialize(), Status::AlreadyInitialized);
}

TEST_F(ApiHookTable, CreateThenEnable)
{
    ASSERT_EQ(hooks.Initialize(), Status::Ok);
    std::uint32_t tramp = 0;
    ASSERT_EQ(hooks.CreateHook(target, replacement, &tramp), Status::Ok);
    ASSERT_NE(tramp, 0u);
    EXPECT_EQ(code.Get(target, Prologue.size()), Prologue) << "a created hook starts disabled";
    // The trampoline pointer is optional, and a second hook on the same target is refused.
    EXPECT_EQ(hooks.CreateHook(target, replacement, nullptr), Status::AlreadyCreated);
    // Hooks are found by their exact target address; one byte further on, though inside the bytes
    // to be patched, counts as unknown.
    EXPECT_EQ(hooks.EnableHook(target + 1), Status::NotCreated);

    ASSERT_EQ(hooks.EnableHook(target), Status::Ok);
    EXPECT_EQ(code.Get(target, 5), Jump(target, replacement));
    EXPECT_EQ(code.Get(target + 5, 4), (std::vector<std::uint8_t>{0x83, 0xEC, 0x10, 0xC3}));
    // Naming a hook that is already enabled is an error, while enabling all simply passes over it.
    EXPECT_EQ(hooks.EnableHook(target), Status::Enabled);
    EXPECT_EQ(hooks.EnableHook(0), Status::Ok) << "nothing left to enable";
    EXPECT_EQ(code.Get(target, 5), Jump(target, replacement));
}

TEST_F(ApiHookTable, RefusedTargetsChangeNothing)
{
    ASSERT_EQ(hooks.Initialize(), Status::Ok);
    // A recognisable value, so that the last check can show that no refusal wrote to the output.
    std::uint32_t tramp = 0xDEADBEEF;
    EXPECT_EQ(hooks.CreateHook(0x1000, replacement, &tramp), Status::NotExecutable);
    EXPECT_EQ(hooks.CreateHook(target, 0x1000, &tramp), Status::NotExecutable);

    const std::uint32_t loops = FakeCodeSpace::Base + 0x200;
    // E2 10 ends at offset 2 and leads to offset 0x12, outside the copied bytes. Loop exists only
    // with an 8-bit displacement, so it cannot be widened to reach that place from a trampoline.
    code.Put(loops, {0xE2, 0x10, 0x90, 0x90, 0x90, 0x90}); // loop to a destination outside
    EXPECT_EQ(hooks.CreateHook(loops, replacement, &tramp), Status::UnsupportedFunction);
    // Had the first attempt left an entry, this one would answer AlreadyCreated.
    EXPECT_EQ(hooks.CreateHook(loops, replacement, &tramp), Status::UnsupportedFunction) << "not recorded";
    EXPECT_EQ(hooks.EnableHook(loops), Status::NotCreated);
    EXPECT_EQ(tramp, 0xDEADBEEFu);
}

TEST_F(ApiHookTable, ProtectionFailureLeavesTheTargetUnpatched)
{
    ASSERT_EQ(hooks.Initialize(), Status::Ok);
    ASSERT_EQ(hooks.CreateHook(target, replacement, nullptr), Status::Ok);
    // Set only after CreateHook, so that the failure falls into the patching done by EnableHook.
    code.protectFails = true;
    EXPECT_EQ(hooks.EnableHook(target), Status::MemoryProtect);
    EXPECT_EQ(code.Get(target, Prologue.size()), Prologue);
    EXPECT_FALSE(code.frozen) << "threads resumed after the failure";

    code.protectFails = false;
    // Ok rather than Enabled shows that the failed attempt did not mark the hook as enabled, so it
    // can be repeated.
    EXPECT_EQ(hooks.EnableHook(target), Status::Ok);
    EXPECT_EQ(code.Get(target, 5), Jump(target, replacement));
}

TEST_F(ApiHookTable, PatchesAboveALoneReturn)
{
    ASSERT_EQ(hooks.Initialize(), Status::Ok);
    const std::uint32_t tiny = FakeCodeSpace::Base + 0x300;
    code.Put(tiny, {0xC3, 0xCC, 0x55, 0x8B, 0xEC}); // the next function starts 2 bytes on
    std::uint32_t tramp = 0;
    ASSERT_EQ(hooks.CreateHook(tiny, replacement, &tramp), Status::Ok);
    ASSERT_EQ(hooks.EnableHook(tiny), Status::Ok);

    // Only 2 bytes are free at tiny, too few for the near jump, which therefore goes into the 5
    // filler bytes above. At tiny itself sits EB F9: F9 is -7, counted from tiny + 2, and leads to
    // tiny - 5. The function that follows stays intact.
    std::vector<std::uint8_t> expected = Jump(tiny - 5, replacement);
    expected.insert(expected.end(), {0xEB, 0xF9, 0x55, 0x8B, 0xEC});
    EXPECT_EQ(code.Get(tiny - 5, 10), expected);
}

TEST_F(ApiHookTable, EnableAllFreezesOnceAndMovesThreadsIntoTrampolines)
{
    ASSERT_EQ(hooks.Initialize(), Status::Ok);
    const std::uint32_t other = FakeCodeSpace::Base + 0x400;
    code.Put(other, Prologue);
    std::uint32_t trampA = 0, trampB = 0;
    ASSERT_EQ(hooks.CreateHook(target, replacement, &trampA), Status::Ok);
    ASSERT_EQ(hooks.CreateHook(other, replacement, &trampB), Status::Ok);

    // The copied prologue holds nothing relative, so each instruction keeps its offset in the
    // trampoline and target + 2 maps to trampA + 2. The pointer at other + 5 is already behind the
    // patch and continues in unchanged code.
    code.threadIps = {target + 2, target + 1, other + 3, other + 5, replacement};
    ASSERT_EQ(hooks.EnableHook(0), Status::Ok);
    // Both hooks are enabled under a single freeze instead of one each.
    EXPECT_EQ(code.freezes, 1);
    EXPECT_EQ(code.Get(target, 5), Jump(target, replacement));
    EXPECT_EQ(code.Get(other, 5), Jump(other, replacement));
    // At an instruction start inside the patch: moved; mid-instruction, behind the patch
    // or elsewhere: left alone.
    EXPECT_EQ(code.threadIps, (std::vector<std::uint32_t>{trampA + 2, target + 1, trampB + 3, other + 5, replacement}));
}

TEST_F(ApiHookTable, TheTableGrowsPastItsFirstCapacity)
{
    ASSERT_EQ(hooks.Initialize(), Status::Ok);
    std::vector<std::uint32_t> targets;
    for (std::uint32_t i = 0; i < 40; ++i)
    {
        // A step of 16 leaves room for the 9-byte prologue. The targets run from Base + 0x900 to
        // Base + 0xB70, clear of the replacement at 0x800 and inside the 4096 bytes.
        const std::uint32_t t = FakeCodeSpace::Base + 0x900 + i * 16;
        code.Put(t, Prologue);
        ASSERT_EQ(hooks.CreateHook(t, replacement, nullptr), Status::Ok) << i;
        targets.push_back(t);
    }
    ASSERT_EQ(hooks.EnableHook(0), Status::Ok);
    for (std::uint32_t t : targets) EXPECT_EQ(code.Get(t, 5), Jump(t, replacement));
}

namespace
{
    // The process-wide library cannot be uninitialised, so its checks run in a child
    // process that starts from the uninitialised state every time.
    int LiveLibraryChecks()
    {
        // Lives in a data segment, so its address serves as a non-executable target and
        // replacement, and also as the initial value that tramp must keep.
        static int local = 0;
        void* fn = reinterpret_cast<void*>(&ApiHook::Initialize);
        void* other = reinterpret_cast<void*>(&ApiHook::EnableHook);
        void* tramp = &local;
        int step = 0;
        auto check = [&](Status got, Status want) {
            ++step;
            if (got != want)
            {
                std::fprintf(stderr, "step %d: status %u, expected %u\n", step, unsigned(got), unsigned(want));
                // The step number becomes the exit status, so the parent's failure report tells
                // which check went wrong. The codes 100 and 101 below lie beyond the nine steps.
                std::_Exit(step);
            }
        };

        check(ApiHook::CreateHook(fn, other, &tramp), Status::NotInitialized);
        check(ApiHook::EnableHook(fn), Status::NotInitialized);
        check(ApiHook::Initialize(), Status::Ok);
        check(ApiHook::Initialize(), Status::AlreadyInitialized);
        check(ApiHook::CreateHook(&local, other, &tramp), Status::NotExecutable);
        check(ApiHook::CreateHook(fn, &local, &tramp), Status::NotExecutable);

        const std::vector<std::uint8_t> before(static_cast<std::uint8_t*>(fn), static_cast<std::uint8_t*>(fn) + 8);
        // Both addresses are executable, so the request passes the checks that stopped the two
        // calls before it and is refused as unsupported instead.
        check(ApiHook::CreateHook(fn, other, &tramp), Status::UnsupportedFunction);
        check(ApiHook::EnableHook(fn), Status::NotCreated);
        check(ApiHook::EnableHook(nullptr), Status::Ok);
        // A refused request must leave the output pointer and the live code bytes alone.
        if (tramp != &local) return 100;
        if (std::vector<std::uint8_t>(static_cast<std::uint8_t*>(fn), static_cast<std::uint8_t*>(fn) + 8) != before)
            return 101;
        return 0;
    }
}

TEST(ApiHookProcess, LiveCodeOfThisMachineIsNeverPatched)
{
    // The statement runs in a child process, so initialising the library there does not affect
    // other tests in this one.
    EXPECT_EXIT(std::_Exit(LiveLibraryChecks()), ::testing::ExitedWithCode(0), "");
}
