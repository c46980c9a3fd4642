#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

// Length disassembler for IA-32 code: finds instruction boundaries so that the
// first instructions of a function can be moved into a trampoline.
namespace ApiHook
{
    // Bits of Instruction::flags. Only FlagError is relied on outside the decoder's
    // own tests; the rest say which fields of the record are filled.
    enum : std::uint32_t
    {
        FlagModRm = 0x0001,
        FlagSib = 0x0002,
        FlagImm8 = 0x0004,
        FlagImm16 = 0x0008,
        FlagImm32 = 0x0010,
        FlagDisp8 = 0x0020,
        FlagDisp16 = 0x0040,
        FlagDisp32 = 0x0080,
        FlagRelative = 0x0100,
        FlagImm2 = 0x0200, // a second immediate in imm2 (far pointers, ENTER)
        FlagError = 0x1000,
    };

    struct Instruction
    {
        std::uint8_t length;

        // Prefix bytes as seen (0 when absent); the last of each kind wins.
        std::uint8_t prefixRep;     // 0xF2 or 0xF3
        std::uint8_t prefixLock;    // 0xF0
        std::uint8_t prefixSegment; // 0x26, 0x2E, 0x36, 0x3E, 0x64, 0x65
        std::uint8_t prefix66;      // operand size
        std::uint8_t prefix67;      // address size

        std::uint8_t opcode;  // 0x0F for two-byte opcodes
        std::uint8_t opcode2; // the byte after 0x0F

        std::uint8_t modrm;
        std::uint8_t modrmMod;
        std::uint8_t modrmReg;
        std::uint8_t modrmRm;

        std::uint8_t sib;
        std::uint8_t sibScale;
        std::uint8_t sibIndex;
        std::uint8_t sibBase;

        std::uint32_t imm;  // 8, 16 or 32 bits as the flags say; relative offsets land here
        std::uint16_t imm2; // the selector of a far pointer or the nesting level of ENTER
        std::uint32_t disp; // 8, 16 or 32 bits as the flags say

        std::uint32_t flags;
    };

    // The longest instruction the processor accepts; the decoder never reads further.
    constexpr std::size_t MaxInstructionLength = 15;

    // Decodes the instruction at code (which must have 15 readable bytes) and returns
    // its length; an undecodable instruction sets FlagError.
    unsigned DecodeInstruction(const void* code, Instruction* hs);

    namespace Detail
    {
        // Section offsets of the packed opcode table.
        constexpr std::size_t TableOpcodeIndex = 0x00;
        constexpr std::size_t TableOpcodeFlags = 0x4A;
        constexpr std::size_t TableX87Memory = 0xF1;
        constexpr std::size_t TableX87Register = 0xF8;
        constexpr std::size_t TablePrefixes = 0x130;
        constexpr std::size_t TableLockOneByte = 0x1A1;
        constexpr std::size_t TableLockTwoByte = 0x1B9;
        constexpr std::size_t TableMemOnlyOneByte = 0x1CB;
        constexpr std::size_t TableMemOnlyTwoByte = 0x1DA;
        constexpr std::size_t TableSize = 0x1F4;

        // Per-opcode flags of the table.
        enum : std::uint8_t
        {
            OpModRm = 0x01,
            OpImm8 = 0x02,
            OpImm16 = 0x04,
            OpImmBySize = 0x08, // 32 bits, 16 with the 0x66 prefix
            OpRel8 = 0x10,
            OpRel32 = 0x20,     // 32 bits, 16 with the 0x66 prefix
            OpGroup = 0x40,     // the ModR/M reg field refines the instruction
            OpImm32 = 0x80,     // a 32-bit memory offset, 16 with the 0x67 prefix
            OpInvalid = OpRel8 | OpRel32,
        };

        const std::array<std::uint8_t, TableSize>& OpcodeTable();

        // Flags of a one-byte opcode (0-255) or of 0x0F followed by (opcode - 256).
        std::uint8_t OpcodeFlags(unsigned opcode);
    }
}
