/*
 * Runs ApiHook::DecodeInstruction over hand-assembled IA-32 byte sequences and checks the length
 * it returns, the flags it sets and the fields it fills in. A table of cases goes through Decode,
 * which copies the bytes into a padded buffer and returns the filled record, while Hex only serves
 * the failure messages. Further tests read single fields, hand over a buffer of exactly 15 bytes
 * to catch reading too far, and index the packed opcode table directly. Each decode starts from a
 * fresh buffer and record, so the cases do not depend on their order.
 */
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "WinEmu/ApiHookDecoder.h"

namespace
{
    using ApiHook::Instruction;

    struct DecodeCase
    {
        const char* what;
        std::vector<std::uint8_t> bytes;
        // Expected both as the return value and in the record. On an error it is still definite:
        // 0F 38 is refused after 2 bytes although the case supplies 4.
        unsigned length;
        std::uint32_t flags; // exact, FlagError included
    };

    Instruction Decode(const std::vector<std::uint8_t>& bytes, unsigned& length)
    {
        // The decoder may look at up to 15 bytes; pad with something it must not consume.
        std::uint8_t buffer[32];
        // Without the fill, an instruction decoded as too long would take its operands from
        // uninitialised stack, and the result would vary from run to run. The sequences must fit
        // the 32 bytes, as the copy below has no check; the longest case in this file is 15.
        std::memset(buffer, 0xCC, sizeof buffer);
        std::memcpy(buffer, bytes.data(), bytes.size());
        Instruction hs;
        length = ApiHook::DecodeInstruction(buffer, &hs);
        return hs;
    }

    std::string Hex(const std::vector<std::uint8_t>& bytes)
    {
        std::string s;
        // Two digits, the space and the terminator fill the four bytes exactly.
        char b[4];
        for (std::uint8_t c : bytes)
        {
            std::snprintf(b, sizeof b, "%02X ", c);
            s += b;
        }
        return s;
    }

    using namespace ApiHook;
    constexpr std::uint32_t E = FlagError;
    constexpr std::uint32_t M = FlagModRm;
    constexpr std::uint32_t S = FlagSib;
    constexpr std::uint32_t Rel = FlagRelative;
}

TEST(ApiHookDecoder, LengthsAndFlags)
{
    // Flags are compared as a whole, so a surplus flag fails a row just as a lacking one does.
    // Prefix 66 shrinks an immediate: 66 81 EC 00 01 is prefix, opcode, ModR/M and two bytes, 5 in
    // all, where 81 EC without it takes 6. For F7 the reg field decides: C0 has reg 0 and carries
    // an imm32, D8 has reg 3 and carries none. Refused operand forms keep their full length, so
    // lock add eax, eax still reports 3 next to the error flag.
    const std::vector<DecodeCase> cases = {
        // plain and ModR/M register forms
        {"push ebp", {0x55}, 1, 0},
        {"mov edi, edi", {0x8B, 0xFF}, 2, M},
        {"ret", {0xC3}, 1, 0},
        {"ret 8", {0xC2, 0x08, 0x00}, 3, FlagImm16},
        {"ud2", {0x0F, 0x0B}, 2, 0},
        // immediates
        {"sub esp, 0x10", {0x83, 0xEC, 0x10}, 3, M | FlagImm8},
        {"sub esp, 0x100", {0x81, 0xEC, 0x00, 0x01, 0x00, 0x00}, 6, M | FlagImm32},
        {"sub sp, 0x100 (operand size)", {0x66, 0x81, 0xEC, 0x00, 0x01}, 5, M | FlagImm16},
        {"mov eax, imm32", {0xB8, 1, 2, 3, 4}, 5, FlagImm32},
        {"mov ax, imm16", {0x66, 0xB8, 1, 2}, 4, FlagImm16},
        {"push imm8", {0x6A, 0x7F}, 2, FlagImm8},
        {"enter 0x10, 1", {0xC8, 0x10, 0x00, 0x01}, 4, FlagImm16 | FlagImm2},
        {"call far ptr16:32", {0x9A, 1, 2, 3, 4, 5, 6}, 7, FlagImm32 | FlagImm2},
        {"test byte [ebp+8], 1", {0xF6, 0x45, 0x08, 0x01}, 4, M | FlagDisp8 | FlagImm8},
        {"test eax, 1", {0xF7, 0xC0, 1, 0, 0, 0}, 6, M | FlagImm32},
        {"neg eax (no immediate)", {0xF7, 0xD8}, 2, M},
        {"imul eax, ecx, imm8", {0x6B, 0xC1, 0x05}, 3, M | FlagImm8},
        {"shld eax, ecx, 3", {0x0F, 0xA4, 0xC8, 0x03}, 4, M | FlagImm8},
        {"mov eax, fs:[0x30] (offset)", {0x64, 0xA1, 0x30, 0, 0, 0}, 6, FlagImm32},
        {"mov eax, [0x1234] (16-bit offset)", {0x67, 0xA1, 0x34, 0x12}, 4, FlagImm16},
        // ModR/M, SIB and displacement forms
        {"mov eax, [esp]", {0x8B, 0x04, 0x24}, 3, M | S},
        {"mov eax, [esp+8]", {0x8B, 0x44, 0x24, 0x08}, 4, M | S | FlagDisp8},
        {"mov eax, [disp32]", {0x8B, 0x05, 1, 2, 3, 4}, 6, M | FlagDisp32},
        {"mov eax, [ecx*1+disp32] (SIB base 5)", {0x8B, 0x04, 0x0D, 1, 2, 3, 4}, 7, M | S | FlagDisp32},
        {"mov eax, [ebp+ecx*4+disp8]", {0x8B, 0x44, 0x8D, 0x08}, 4, M | S | FlagDisp8},
        {"mov eax, [eax+disp32]", {0x8B, 0x80, 1, 2, 3, 4}, 6, M | FlagDisp32},
        {"mov eax, [esp+disp32]", {0x8B, 0x84, 0x24, 1, 2, 3, 4}, 7, M | S | FlagDisp32},
        {"mov dword [esp+4], 1", {0xC7, 0x44, 0x24, 0x04, 1, 0, 0, 0}, 8, M | S | FlagDisp8 | FlagImm32},
        {"nop dword [eax+eax]", {0x0F, 0x1F, 0x44, 0x00, 0x00}, 5, M | S | FlagDisp8},
        {"16-bit [bp+disp8]", {0x67, 0x8B, 0x46, 0x08}, 4, M | FlagDisp8},
        {"16-bit [disp16] (mod 0, r/m 6)", {0x67, 0x8B, 0x06, 0x34, 0x12}, 5, M | FlagDisp16},
        {"16-bit [si] has no SIB", {0x67, 0x8B, 0x04}, 3, M},
        {"16-bit [bx+si+disp16]", {0x67, 0x8B, 0x80, 0x34, 0x12}, 5, M | FlagDisp16},
        // relative branches
        {"jmp short", {0xEB, 0x05}, 2, Rel | FlagImm8},
        {"jz short", {0x74, 0xFE}, 2, Rel | FlagImm8},
        {"loop", {0xE2, 0x10}, 2, Rel | FlagImm8},
        {"call rel32", {0xE8, 1, 2, 3, 4}, 5, Rel | FlagImm32},
        {"jmp rel32", {0xE9, 1, 2, 3, 4}, 5, Rel | FlagImm32},
        {"jnz rel32", {0x0F, 0x85, 1, 2, 3, 4}, 6, Rel | FlagImm32},
        {"call rel16 (operand size)", {0x66, 0xE8, 0x34, 0x12}, 4, Rel | FlagImm16},
        // prefixes
        {"rep movsd", {0xF3, 0xA5}, 2, 0},
        {"lock cmpxchg [edx], ecx", {0xF0, 0x0F, 0xB1, 0x0A}, 4, M},
        {"lock inc dword [eax]", {0xF0, 0xFF, 0x00}, 3, M},
        {"lock bts [eax], 1", {0xF0, 0x0F, 0xBA, 0x28, 0x01}, 5, M | FlagImm8},
        {"lock on a register destination", {0xF0, 0x01, 0xC0}, 3, M | E},
        {"lock on cmp", {0xF0, 0x83, 0x38, 0x01}, 4, M | FlagImm8 | E},
        {"lock on an opcode without operands", {0xF0, 0x90}, 2, E},
        {"fifteen prefixes leave no room for the opcode",
         std::vector<std::uint8_t>(15, 0x66), 15, E},
        // x87
        {"fld1", {0xD9, 0xE8}, 2, M},
        {"fld qword [disp32]", {0xDD, 0x05, 1, 2, 3, 4}, 6, M | FlagDisp32},
        {"fnstsw ax", {0xDF, 0xE0}, 2, M},
        {"D9 D1 is no instruction", {0xD9, 0xD1}, 2, M | E},
        {"D9 /1 has no memory form", {0xD9, 0x08}, 2, M | E},
        {"DB /4 has no memory form", {0xDB, 0x20}, 2, M | E},
        // memory-only operands and group fields
        {"lea with a register operand", {0x8D, 0xC0}, 2, M | E},
        {"jmp far through a register", {0xFF, 0xE8}, 2, M | E},
        {"jmp [eax]", {0xFF, 0x20}, 2, M},
        {"FF /7", {0xFF, 0x38}, 2, M | E},
        {"FE /2", {0xFE, 0x10}, 2, M | E},
        {"0F BA /0", {0x0F, 0xBA, 0xC0, 0x01}, 4, M | FlagImm8 | E},
        {"cmpxchg8b needs memory", {0x0F, 0xC7, 0xC8}, 3, M | E},
        // invalid opcodes
        {"D6", {0xD6}, 1, E},
        {"0F 04", {0x0F, 0x04}, 2, E},
        {"0F FF", {0x0F, 0xFF}, 2, E},
        {"three-byte map 0F 38 is refused", {0x0F, 0x38, 0x00, 0xC1}, 2, E},
    };

    for (const DecodeCase& c : cases)
    {
        unsigned length = 0;
        const Instruction hs = Decode(c.bytes, length);
        // The length is reported twice, and both values must agree on refused input too.
        EXPECT_EQ(length, c.length) << c.what << ": " << Hex(c.bytes);
        EXPECT_EQ(hs.length, c.length) << c.what;
        // std::hex comes after the expected and actual values, so only the trailing flags print in
        // hexadecimal.
        EXPECT_EQ(hs.flags, c.flags) << c.what << ": " << Hex(c.bytes) << std::hex << " got 0x" << hs.flags;
    }
}

TEST(ApiHookDecoder, FieldsOfTheRecord)
{
    unsigned length = 0;
    // Prefix 67 selects 16-bit addressing, in which ModR/M 44 means [si+disp8] without a SIB byte.
    // The final 8D is therefore the displacement and the sequence is complete at 7 bytes. Without
    // the 67 the same byte would be a SIB, as in the next sequence.
    Instruction hs = Decode({0x2E, 0xF3, 0x66, 0x67, 0x8B, 0x44, 0x8D}, length);
    EXPECT_EQ(hs.prefixSegment, 0x2E);
    EXPECT_EQ(hs.prefixRep, 0xF3);
    EXPECT_EQ(hs.prefix66, 0x66);
    EXPECT_EQ(hs.prefix67, 0x67);
    EXPECT_EQ(hs.prefixLock, 0);

    // mov eax, [ebp+ecx*4-8]
    hs = Decode({0x8B, 0x44, 0x8D, 0xF8}, length);
    EXPECT_EQ(hs.opcode, 0x8B);
    // 0x44 is 01 000 100 in binary, giving mod 1, reg 0 and r/m 4, and r/m 4 calls for a SIB byte.
    // That byte, 0x8D, is 10 001 101: scale 2 (a factor of 4), index 1 (ecx) and base 5 (ebp).
    EXPECT_EQ(hs.modrm, 0x44);
    EXPECT_EQ(hs.modrmMod, 1);
    EXPECT_EQ(hs.modrmReg, 0);
    EXPECT_EQ(hs.modrmRm, 4);
    EXPECT_EQ(hs.sib, 0x8D);
    EXPECT_EQ(hs.sibScale, 2);
    EXPECT_EQ(hs.sibIndex, 1);
    EXPECT_EQ(hs.sibBase, 5);
    // The byte is stored zero-extended: -8 reads back as 0xF8, not 0xFFFFFFF8, so whoever needs
    // the signed value has to extend it.
    EXPECT_EQ(hs.disp, 0xF8u);

    hs = Decode({0x0F, 0x85, 0x78, 0x56, 0x34, 0x12}, length);
    // For two-byte opcodes the first field keeps the 0F escape and the second byte goes to
    // opcode2. The immediate is little-endian, so 78 56 34 12 becomes 0x12345678.
    EXPECT_EQ(hs.opcode, 0x0F);
    EXPECT_EQ(hs.opcode2, 0x85);
    EXPECT_EQ(hs.imm, 0x12345678u);

    hs = Decode({0x9A, 0x78, 0x56, 0x34, 0x12, 0x1B, 0x00}, length);
    // A far pointer is split in two: the 32-bit offset lands in imm, the 16-bit selector behind it
    // in imm2.
    EXPECT_EQ(hs.imm, 0x12345678u);
    EXPECT_EQ(hs.imm2, 0x1B);
}

TEST(ApiHookDecoder, NeverReadsPastFifteenBytes)
{
    // Fourteen prefixes and an opcode whose operands would run to byte 21.
    std::vector<std::uint8_t> code(14, 0x66);
    code.insert(code.end(), {0x81, 0x84, 0x24, 1, 2, 3, 4, 5, 6});
    // The 14 prefixes and the 81 use up all 15 bytes, so the ModR/M byte would be the first one
    // outside the array. The decoder has to stop with the error flag and length 15 instead of
    // fetching it.
    std::uint8_t exact[15];
    std::memcpy(exact, code.data(), sizeof exact); // AddressSanitizer sees any byte beyond
    Instruction hs;
    EXPECT_EQ(ApiHook::DecodeInstruction(exact, &hs), 15u);
    EXPECT_TRUE(hs.flags & FlagError);
}

// Checks the first byte of several sections, so an entry added or dropped in an earlier section,
// or an offset constant left behind, shows up here rather than as odd decoding results.
TEST(ApiHookDecoder, TableSectionsSitAtTheirOffsets)
{
    using namespace ApiHook::Detail;
    const auto& t = OpcodeTable();
    EXPECT_EQ(t[TablePrefixes], 0xF0);
    EXPECT_EQ(t[TableLockOneByte], 0x00);     // add r/m8, r8
    EXPECT_EQ(t[TableLockTwoByte], 0xAB);     // bts
    EXPECT_EQ(t[TableMemOnlyOneByte], 0x62);  // bound
    EXPECT_EQ(t[TableX87Memory], 0x02);       // D9 /1
    EXPECT_EQ(t[TableX87Register + 2], 0xFE); // D9 /2: only fnop
    EXPECT_EQ(OpcodeFlags(0xE8), OpRel32);
    // Two-byte opcodes are looked up at 0x100 plus their second byte, so this is 0F 85, the near
    // jnz of the table of cases.
    EXPECT_EQ(OpcodeFlags(0x100 + 0x85), OpRel32);
    EXPECT_EQ(OpcodeFlags(0x81), OpModRm | OpImmBySize);
    EXPECT_EQ(OpcodeFlags(0xD6), OpInvalid);
}
