/*
 * Checks the bytes that BuildTrampoline writes when it moves the start of a function elsewhere.
 * Fixture describes the target as a code view, optionally with the bytes above it, and the result
 * is compared with instructions assembled from Rel32 and Cat. The builder copies whole
 * instructions until the patched bytes are covered, adjusts relative branches, records where each
 * instruction went, and jumps back if the function continues. Nothing is executed, so the two
 * addresses are mere numbers.
 */
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "WinEmu/ApiHookTrampoline.h"

namespace
{
    // Target and Tramp only enter displacement arithmetic; no memory needs to exist at either
    // address.
    constexpr std::uint32_t Target = 0x00401000;
    constexpr std::uint32_t Tramp = 0x10000000;

    std::vector<std::uint8_t> Rel32(std::uint32_t v)
    {
        // Lowest byte first, the order in which IA-32 stores a displacement.
        return {std::uint8_t(v), std::uint8_t(v >> 8), std::uint8_t(v >> 16), std::uint8_t(v >> 24)};
    }

    std::vector<std::uint8_t> Cat(std::initializer_list<std::vector<std::uint8_t>> parts)
    {
        std::vector<std::uint8_t> out;
        for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
        return out;
    }

    // The target's bytes, followed by filler so that decoding never runs off the view.
    struct Fixture
    {
        // Left empty, it stands for bytes above that cannot be used, and Build then passes null.
        // Otherwise it must hold the 5 bytes directly before the target.
        std::vector<std::uint8_t> above;
        std::vector<std::uint8_t> code;

        bool Build(ApiHook::Trampoline& t, std::uint32_t target = Target) const
        {
            ApiHook::CodeView view;
            view.code = code.data();
            view.size = code.size();
            view.address = target;
            view.above = above.empty() ? nullptr : above.data();
            return ApiHook::BuildTrampoline(view, Tramp, t);
        }
    };

    std::vector<std::uint8_t> Bytes(const ApiHook::Trampoline& t)
    {
        return std::vector<std::uint8_t>(t.code, t.code + t.size);
    }

    std::vector<std::uint8_t> Ips(const std::uint8_t* ips, std::size_t n)
    {
        // Pairs up by index: oldIps[i] is an instruction's offset in the target, newIps[i] its
        // offset in the trampoline. Only the first count entries are meaningful.
        return std::vector<std::uint8_t>(ips, ips + n);
    }
}

TEST(ApiHookTrampoline, CopiesAPrologueAndJumpsBack)
{
    // mov edi, edi; push ebp; mov ebp, esp; sub esp, 0x10
    const Fixture f{{}, {0x8B, 0xFF, 0x55, 0x8B, 0xEC, 0x83, 0xEC, 0x10}};
    ApiHook::Trampoline t;
    ASSERT_TRUE(f.Build(t));
    // 2 + 1 + 2 bytes cover the 5 to be patched, so sub esp is not copied. The jump back occupies
    // Tramp + 5 to Tramp + 10 and leads to Target + 5, where that sub still stands.
    EXPECT_EQ(Bytes(t), Cat({{0x8B, 0xFF, 0x55, 0x8B, 0xEC, 0xE9}, Rel32((Target + 5) - (Tramp + 10))}));
    EXPECT_FALSE(t.patchAbove);
    EXPECT_EQ(Ips(t.oldIps, t.count), (std::vector<std::uint8_t>{0, 2, 3}));
    EXPECT_EQ(Ips(t.newIps, t.count), (std::vector<std::uint8_t>{0, 2, 3}));
}

TEST(ApiHookTrampoline, RelocatesRelativeBranches)
{
    struct Case
    {
        const char* what;
        std::vector<std::uint8_t> code;
        std::vector<std::uint8_t> expected;
        std::vector<std::uint8_t> newIps;
    };
    // A moved branch keeps its absolute destination: the new displacement is that destination
    // minus the end of the new instruction. EB 10 leads to Target + 0x12 and grows from 2 to 5
    // bytes, so it is counted from Tramp + 5. Short jz grows to 6 bytes, which puts the next
    // instruction at 6 instead of 2. An unconditional jump out ends the copy, whereas a call
    // returns and needs the jump back. Branches that stay inside the patched bytes are copied as
    // they are.
    const std::vector<Case> cases = {
        {"near jump to a far destination ends the copy",
         Cat({{0xE9}, Rel32(0x1000), {0xCC, 0xCC}}),
         Cat({{0xE9}, Rel32((Target + 5 + 0x1000) - (Tramp + 5))}),
         {0}},
        {"short jump widens to a near jump",
         {0xEB, 0x10, 0xCC, 0xCC, 0xCC, 0xCC},
         Cat({{0xE9}, Rel32((Target + 2 + 0x10) - (Tramp + 5))}),
         {0}},
        {"backward short jump",
         {0xEB, 0x80, 0xCC, 0xCC, 0xCC, 0xCC},
         Cat({{0xE9}, Rel32((Target + 2 - 0x80) - (Tramp + 5))}),
         {0}},
        {"call keeps its absolute destination, then the copy continues",
         Cat({{0xE8}, Rel32(0xFFFFF000), {0xC3}}),
         Cat({{0xE8}, Rel32((Target + 5 - 0x1000) - (Tramp + 5)), {0xE9}, Rel32((Target + 5) - (Tramp + 10))}),
         {0}},
        {"short conditional jump widens to 0F 8x",
         {0x74, 0x05, 0x55, 0x8B, 0xEC, 0x90},
         Cat({{0x0F, 0x84}, Rel32((Target + 7) - (Tramp + 6)), {0x55, 0x8B, 0xEC, 0xE9},
              Rel32((Target + 5) - (Tramp + 14))}),
         {0, 6, 7}},
        {"near conditional jump is relocated in place",
         Cat({{0x0F, 0x8C}, Rel32(0x20), {0x90}}),
         Cat({{0x0F, 0x8C}, Rel32((Target + 6 + 0x20) - (Tramp + 6)), {0xE9}, Rel32((Target + 6) - (Tramp + 11))}),
         {0}},
        {"jump inside the patched bytes is copied unchanged",
         {0xEB, 0x01, 0x90, 0x55, 0x8B, 0xEC},
         Cat({{0xEB, 0x01, 0x90, 0x55, 0x8B, 0xEC, 0xE9}, Rel32((Target + 6) - (Tramp + 11))}),
         {0, 2, 3, 4}},
        {"loop to a destination inside is copied",
         {0x31, 0xC0, 0xE2, 0xFE, 0x90, 0x90},
         Cat({{0x31, 0xC0, 0xE2, 0xFE, 0x90, 0xE9}, Rel32((Target + 5) - (Tramp + 10))}),
         {0, 2, 4}},
        {"a return reached by an internal jump does not end the copy",
         {0x74, 0x01, 0xC3, 0x90, 0x90, 0x90},
         Cat({{0x74, 0x01, 0xC3, 0x90, 0x90, 0xE9}, Rel32((Target + 5) - (Tramp + 10))}),
         {0, 2, 3, 4}},
    };
    for (const Case& c : cases)
    {
        const Fixture f{{}, c.code};
        ApiHook::Trampoline t;
        ASSERT_TRUE(f.Build(t)) << c.what;
        EXPECT_EQ(Bytes(t), c.expected) << c.what;
        EXPECT_EQ(Ips(t.newIps, t.count), c.newIps) << c.what;
    }
}

TEST(ApiHookTrampoline, DisplacementsWrapAtThirtyTwoBits)
{
    // A target high in the address space jumps forward past 4 GiB's end.
    const Fixture f{{}, Cat({{0xE9}, Rel32(0x100), {0xCC}})};
    ApiHook::Trampoline t;
    const std::uint32_t high = 0xFFFFFF00;
    ASSERT_TRUE(f.Build(t, high));
    // 0xFFFFFF00 + 0x105 exceeds 32 bits by 5. The processor wraps in the same way, so unsigned
    // arithmetic gives the right displacement.
    const std::uint32_t dest = high + 5 + 0x100; // 0x00000005
    EXPECT_EQ(dest, 5u);
    EXPECT_EQ(Bytes(t), Cat({{0xE9}, Rel32(dest - (Tramp + 5))}));
}

TEST(ApiHookTrampoline, ShortFunctionsAndPatchingAbove)
{
    ApiHook::Trampoline t;

    // A lone return followed by filler up to 5 bytes: the patch fits at the target.
    ASSERT_TRUE((Fixture{{}, {0xC3, 0xCC, 0xCC, 0xCC, 0xCC}}).Build(t));
    // The return covers 1 byte and four equal filler bytes supply the rest of the 5. The copy ends
    // with the return, so no jump back follows it.
    EXPECT_FALSE(t.patchAbove);
    EXPECT_EQ(Bytes(t), (std::vector<std::uint8_t>{0xC3}));

    // The next function starts right after one filler byte: patch above instead.
    ASSERT_TRUE((Fixture{{0xCC, 0xCC, 0xCC, 0xCC, 0xCC}, {0xC3, 0xCC, 0x55, 0x8B, 0xEC}}).Build(t));
    // The return and one filler byte make room for a 2-byte short jump, while the 5-byte jump goes
    // above the function.
    EXPECT_TRUE(t.patchAbove);
    EXPECT_EQ(Bytes(t), (std::vector<std::uint8_t>{0xC3}));
    EXPECT_EQ(t.count, 1);

    // Two covered bytes are enough; the bytes above may be any one filler value.
    ASSERT_TRUE((Fixture{{0x90, 0x90, 0x90, 0x90, 0x90}, {0xC2, 0x04, 0x00, 0x55, 0x8B}}).Build(t));
    // C2 04 00 is 3 bytes long and holds the short jump by itself, so the 55 directly behind it
    // does not matter.
    EXPECT_TRUE(t.patchAbove);

    // None of these leaves room for the 5-byte jump at the target, and each also lacks something
    // that patching above needs. In the last row CC CC 90 90 does not count as filler because the
    // bytes differ.
    const std::vector<Fixture> refused = {
        {{0xCC, 0xCC, 0xCC, 0xCC, 0xCC}, {0xC3, 0x55, 0x8B, 0xEC, 0x90}}, // 1 byte, no filler after it
        {{0xCC, 0xCC, 0x90, 0xCC, 0xCC}, {0xC3, 0xCC, 0x55, 0x8B, 0xEC}}, // mixed filler above
        {{0x55, 0x8B, 0xEC, 0x5D, 0xC3}, {0xC3, 0xCC, 0x55, 0x8B, 0xEC}}, // code above
        {{}, {0xC3, 0xCC, 0x55, 0x8B, 0xEC}},                             // above not executable
        {{}, {0xC3, 0xCC, 0xCC, 0x90, 0x90}},                             // filler of two kinds
    };
    for (std::size_t i = 0; i < refused.size(); ++i) EXPECT_FALSE(refused[i].Build(t)) << "case " << i;
}

TEST(ApiHookTrampoline, RefusesWhatCannotBeMoved)
{
    // Loop and jecxz have no long form. In 74 02 EB 10 the jz leads to offset 4, past a short jump
    // that grows from 2 to 5 bytes, so its unchanged displacement would land in the middle of that
    // jump. In the last row 81 EC needs 6 bytes from offset 1, but the view ends after 3.
    const std::vector<std::pair<const char*, std::vector<std::uint8_t>>> cases = {
        {"loop to a destination outside", {0xE2, 0x10, 0x90, 0x90, 0x90, 0x90}},
        {"jecxz to a destination outside", {0x90, 0xE3, 0x10, 0x90, 0x90, 0x90}},
        {"undecodable instruction", {0x90, 0x0F, 0x04, 0x90, 0x90, 0x90}},
        {"an internal jump skips an instruction that grows", {0x74, 0x02, 0xEB, 0x10, 0x90, 0x90}},
        {"16-bit relative call", {0x66, 0xE8, 0x10, 0x00, 0x90, 0x90}},
        {"instruction runs past the readable bytes", {0x90, 0x81, 0xEC, 0x00}},
    };
    for (const auto& [what, code] : cases)
    {
        ApiHook::Trampoline t;
        EXPECT_FALSE((Fixture{{}, code}).Build(t)) << what;
    }
}
