/*
 * Measures and splits IA-32 instructions, so that code can be copied elsewhere on whole
 * instruction boundaries. The opcode maps are written as readable constexpr functions, packed at
 * compile time into one byte table, and checked by static assertions that read each opcode back.
 * DecodeInstruction walks the bytes through a Reader in encoding order: prefixes, opcode, ModRM,
 * SIB, displacement, immediates. The opcode's flags decide which of these parts follow, and the
 * smaller lists in the table reject combinations that are no instruction. A rejected instruction
 * still gets a length, so callers must look at FlagError before using it.
 */
#include "WinEmu/ApiHookDecoder.h"

#include <cstring>

namespace ApiHook
{
    namespace Detail
    {
        namespace
        {
            // The flags say which parts follow an opcode and are combined with a bitwise or. X is
            // the two relative flags together, 0x30 against 0x10 for R8 and 0x20 for R32 in the
            // flag string, a pair that no real opcode has.
            constexpr std::uint8_t M = OpModRm;
            constexpr std::uint8_t I8 = OpImm8;
            constexpr std::uint8_t I16 = OpImm16;
            constexpr std::uint8_t IV = OpImmBySize;
            constexpr std::uint8_t R8 = OpRel8;
            constexpr std::uint8_t R32 = OpRel32;
            constexpr std::uint8_t G = OpGroup;
            constexpr std::uint8_t MO = OpImm32;
            constexpr std::uint8_t X = OpInvalid;

            // The one-byte opcode map of IA-32. Prefix bytes and 0x0F never reach a lookup.
            constexpr std::uint8_t OneByte(unsigned op)
            {
                // The first 64 opcodes repeat one pattern of eight, so the low three bits are
                // enough. For example, 0x2D has low bits 5 and takes an immediate sized by the
                // operand, just like 0x05.
                if (op < 0x40)
                {
                    switch (op & 7)
                    {
                    case 0: case 1: case 2: case 3: return M;  // ALU r/m forms
                    case 4: return I8;                          // ALU AL, imm8
                    case 5: return IV;                          // ALU eAX, imm
                    default: return 0;                          // push/pop seg, BCD, prefixes
                    }
                }
                if (op < 0x60) return 0; // inc, dec, push, pop
                if (op >= 0x70 && op <= 0x7F) return R8;
                if (op >= 0x84 && op <= 0x8E) return M;
                if (op >= 0x90 && op <= 0x99) return 0;
                if (op >= 0x9B && op <= 0x9F) return 0;
                if (op >= 0xA0 && op <= 0xA3) return MO;
                if (op >= 0xA4 && op <= 0xA7) return 0;
                if (op >= 0xAA && op <= 0xAF) return 0;
                if (op >= 0xB0 && op <= 0xB7) return I8;
                if (op >= 0xB8 && op <= 0xBF) return IV;
                if (op >= 0xD0 && op <= 0xD3) return M;
                if (op >= 0xD8 && op <= 0xDF) return M; // x87 escapes
                if (op >= 0xE0 && op <= 0xE3) return R8;
                if (op >= 0xE4 && op <= 0xE7) return I8;
                if (op >= 0xEC && op <= 0xEF) return 0;
                if (op >= 0xF8 && op <= 0xFD) return 0;
                // Reached by opcodes that no range above covers. The default here means a valid
                // instruction without operand bytes, so an opcode that has operands must be
                // listed.
                switch (op)
                {
                case 0x62: case 0x63: return M; // bound, arpl
                case 0x68: return IV;
                case 0x69: return M | IV;
                case 0x6A: return I8;
                case 0x6B: return M | I8;
                case 0x80: case 0x82: case 0x83: return M | I8;
                case 0x81: return M | IV;
                case 0x8F: return M | G;
                case 0x9A: return IV | I16; // call far ptr16:32
                case 0xA8: return I8;
                case 0xA9: return IV;
                case 0xC0: case 0xC1: return M | I8;
                case 0xC2: return I16;
                case 0xC4: case 0xC5: return M; // les, lds
                case 0xC6: return M | I8 | G;
                case 0xC7: return M | IV | G;
                case 0xC8: return I16 | I8; // enter
                case 0xCA: return I16;
                case 0xCD: return I8;
                case 0xD4: case 0xD5: return I8; // aam, aad
                case 0xD6: return X;
                case 0xE8: case 0xE9: return R32;
                case 0xEA: return IV | I16; // jmp far ptr16:32
                case 0xEB: return R8;
                case 0xF6: case 0xF7: case 0xFE: case 0xFF: return M | G;
                default: return 0; // remaining single-byte instructions and prefixes
                }
            }

            // The map after the 0x0F escape. Three-byte maps (0x38, 0x3A) are refused.
            constexpr std::uint8_t TwoByte(unsigned op)
            {
                // The ranges are tested in order, and the switch below fills the gaps between
                // them. A new range must not swallow an exception such as 0xBA, which sits between
                // two plain ModRM ranges but also takes an immediate byte.
                if (op >= 0x10 && op <= 0x23) return M;
                if (op >= 0x24 && op <= 0x27) return X;
                if (op >= 0x28 && op <= 0x2F) return M;
                if (op >= 0x38 && op <= 0x3F) return X;
                if (op >= 0x40 && op <= 0x6F) return M;
                if (op >= 0x70 && op <= 0x73) return M | I8; // pshufw, shifts by imm8
                if (op >= 0x80 && op <= 0x8F) return R32;
                if (op >= 0x90 && op <= 0x9F) return M;    // setcc
                if (op >= 0xB0 && op <= 0xB9) return M;
                if (op >= 0xBB && op <= 0xC1) return M;
                if (op >= 0xC8 && op <= 0xCF) return 0;    // bswap
                if (op >= 0xD0 && op <= 0xFE) return M;
                switch (op)
                {
                case 0x00: return M | G;
                case 0x01: case 0x02: case 0x03: return M;
                case 0x05: case 0x06: case 0x07: case 0x08: case 0x09: case 0x0B: return 0;
                case 0x0D: return M;
                case 0x0E: return 0;
                case 0x0F: return M | I8; // 3DNow! with its suffix byte
                case 0x30: case 0x31: case 0x32: case 0x33: case 0x34: case 0x35: case 0x37: return 0;
                case 0x74: case 0x75: case 0x76: return M;
                case 0x77: return 0;
                case 0x78: case 0x79: return X; // vmread, vmwrite: hypervisor code only, refused
                case 0x7C: case 0x7D: case 0x7E: case 0x7F: return M;
                case 0xA0: case 0xA1: case 0xA2: return 0;
                case 0xA3: return M;
                case 0xA4: return M | I8;
                case 0xA5: return M;
                case 0xA8: case 0xA9: case 0xAA: return 0;
                case 0xAB: return M;
                case 0xAC: return M | I8;
                case 0xAD: case 0xAE: case 0xAF: return M;
                case 0xBA: return M | I8 | G;
                case 0xC2: return M | I8;
                case 0xC3: return M;
                case 0xC4: case 0xC5: case 0xC6: return M | I8;
                case 0xC7: return M | G;
                // Unlike in the one-byte map, an opcode that is not listed is refused rather than
                // taken as having no operands.
                default: return X;
                }
            }

            constexpr std::uint8_t FlagsOfAny(unsigned op)
            {
                // Both maps share one numbering: 0 to 255 are one-byte opcodes, 256 to 511 those
                // after the escape. The pair 0x0F 0xAF is 256 + 175 = 431.
                return op < 256 ? OneByte(op) : TwoByte(op - 256);
            }

            // Register forms (mod 3) of the x87 escapes 0xD9-0xDF: per escape and reg
            // field, a bit per r/m value that is not an instruction. 0xD8 has none.
            constexpr std::uint8_t kX87Register[7][8] = {
                // D9: fld, fxch, fnop only at D0, D8-DF reserved, E0/E1/E4/E5 only,
                //     E8-EE only, F0-FF all
                {0x00, 0x00, 0xFE, 0xFF, 0xCC, 0x80, 0x00, 0x00},
                // DA: fcmov x4, nothing at E0-E7, fucompp only at E9, nothing at F0-FF
                {0x00, 0x00, 0x00, 0x00, 0xFF, 0xFD, 0xFF, 0xFF},
                // DB: fcmovn x4, fnclex/fninit only at E2/E3, fucomi, fcomi, nothing at F8
                {0x00, 0x00, 0x00, 0x00, 0xF3, 0x00, 0x00, 0xFF},
                // DC: arithmetic except the reserved compare aliases /2 and /3
                {0x00, 0x00, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00},
                // DD: ffree, -, fst, fstp, fucom, fucomp, -, -
                {0x00, 0xFF, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF},
                // DE: faddp, fmulp, -, fcompp only at D9, fsubrp, fsubp, fdivrp, fdivp
                {0x00, 0x00, 0xFF, 0xFD, 0x00, 0x00, 0x00, 0x00},
                // DF: fnstsw ax only at E0, fucomip, fcomip
                {0xFF, 0xFF, 0xFF, 0xFF, 0xFE, 0x00, 0x00, 0xFF},
            };

            // Memory forms of 0xD9-0xDF: a bit per reg field value that is not an instruction.
            constexpr std::uint8_t kX87Memory[7] = {
                0x02, // D9 /1
                0x00, // DA
                0x50, // DB /4, /6
                0x00, // DC
                0x20, // DD /5
                0x00, // DE
                0x00, // DF
            };

            // No entry may be zero, because IsPrefix stops at the first zero byte.
            constexpr std::uint8_t kPrefixes[] = {0xF0, 0xF2, 0xF3, 0x26, 0x2E, 0x36,
                                                  0x3E, 0x64, 0x65, 0x66, 0x67};

            // One-byte opcodes that accept a lock prefix (with a memory destination);
            // the group opcodes among them are narrowed by their reg field in the decoder.
            constexpr std::uint8_t kLockOneByte[24] = {
                0x00, 0x01, 0x08, 0x09, 0x10, 0x11, 0x18, 0x19, 0x20, 0x21, 0x28, 0x29,
                0x30, 0x31, 0x80, 0x81, 0x82, 0x83, 0x86, 0x87, 0xF6, 0xF7, 0xFE, 0xFF};

            // Two-byte opcodes that accept a lock prefix: {opcode, reg fields allowed}.
            constexpr std::uint8_t kLockTwoByte[9][2] = {
                {0xAB, 0xFF}, {0xB3, 0xFF}, {0xBB, 0xFF}, {0xBA, 0xE0}, {0xB0, 0xFF},
                {0xB1, 0xFF}, {0xC0, 0xFF}, {0xC1, 0xFF}, {0xC7, 0x02}};

            // Opcodes whose operand must be in memory: {opcode, reg fields concerned};
            // a zero opcode ends the list.
            constexpr std::uint8_t kMemOnlyOneByte[][2] = {
                {0x62, 0xFF}, {0x8D, 0xFF}, {0xC4, 0xFF}, {0xC5, 0xFF}, {0xFF, 0x28}};
            // The mask has one bit per reg field. 0x1F for 0xAE covers fields 0 to 4 only, so the
            // fences at 5 to 7 keep their register form.
            constexpr std::uint8_t kMemOnlyTwoByte[][2] = {
                {0xAE, 0x1F}, {0xB2, 0xFF}, {0xB4, 0xFF}, {0xB5, 0xFF}, {0xC3, 0xFF},
                {0xC7, 0x02}, {0x2B, 0xFF}, {0xE7, 0xFF}, {0x13, 0xFF}, {0x17, 0xFF},
                {0xF0, 0xFF}};

            // Opcodes that never reach a lookup: prefixes and the escape byte. Their
            // entries are free, which lets more rows share bytes.
            constexpr bool NeverLookedUp(unsigned op)
            {
                // These numbers belong to the one-byte map. The same byte values after the escape
                // are numbered from 256 and are still checked.
                switch (op)
                {
                case 0x0F: case 0x26: case 0x2E: case 0x36: case 0x3E: case 0x64: case 0x65:
                case 0x66: case 0x67: case 0xF0: case 0xF2: case 0xF3: return true;
                default: return false;
                }
            }

            // The flag bytes of both maps as one string in which every row of 8 opcodes
            // occurs somewhere (rows overlap). Checked against the maps above at compile time.
            constexpr std::uint8_t kFlagString[] = {
                0x06, 0x00, 0x04, 0x00, 0x00, 0x02, 0x00, 0x00, 0x01, 0x01, 0x43, 0x01, 0x01, 0x01, 0x01, 0x01,
                0x01, 0x01, 0x01, 0x41, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x09, 0x02, 0x03, 0x00,
                0x00, 0x00, 0x00, 0x01, 0x03, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x30, 0x30, 0x30, 0x30,
                0x30, 0x30, 0x30, 0x30, 0x01, 0x01, 0x01, 0x01, 0x02, 0x02, 0x30, 0x00, 0x01, 0x01, 0x03, 0x01,
                0x03, 0x03, 0x03, 0x41, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x02, 0x02, 0x02, 0x02,
                0x02, 0x02, 0x02, 0x02, 0x03, 0x09, 0x03, 0x03, 0x01, 0x01, 0x01, 0x01, 0x02, 0x08, 0x00, 0x00,
                0x00, 0x00, 0x00, 0x00, 0x41, 0x41, 0x01, 0x01, 0x01, 0x30, 0x00, 0x00, 0x00, 0x0C, 0x00, 0x00,
                0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x30, 0x00, 0x30, 0x01, 0x00, 0x03, 0x03, 0x03, 0x03, 0x01,
                0x01, 0x01, 0x00, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x0C, 0x10, 0x00, 0x00, 0x00,
                0x00, 0x80, 0x80, 0x80, 0x80, 0x00, 0x00, 0x00, 0x00, 0x01, 0x03, 0x01, 0x30, 0x30, 0x03, 0x03,
                0x04, 0x00, 0x01, 0x01, 0x43, 0x49,
            };
            // The string must end before the x87 masks begin, or BuildTable would overwrite its
            // tail with them.
            static_assert(sizeof kFlagString <= TableX87Memory - TableOpcodeFlags);

            // Where the row of opcodes row*8 .. row*8+7 starts in kFlagString.
            constexpr std::size_t FindRow(unsigned row)
            {
                // Takes the first place where all eight flags fit, treating opcodes that are never
                // looked up as a match. The row 0x70 to 0x77, eight short jumps, is found at
                // offset 68.
                for (std::size_t at = 0; at + 8 <= sizeof kFlagString; ++at)
                {
                    bool same = true;
                    for (unsigned i = 0; i < 8 && same; ++i)
                    {
                        const unsigned op = row * 8 + i;
                        same = NeverLookedUp(op) || kFlagString[at + i] == FlagsOfAny(op);
                    }
                    if (same) return at;
                }
                return sizeof kFlagString; // no such row: fails the round trip below
            }

            // The table: 64 index bytes, one per row of 8 opcodes, point into the flag string.
            constexpr std::array<std::uint8_t, TableSize> BuildTable()
            {
                // Starting from zeros matters: space left over after a list stays zero and ends
                // the searches through it.
                std::array<std::uint8_t, TableSize> t{};
                for (std::size_t i = 0; i < sizeof kFlagString; ++i) t[TableOpcodeFlags + i] = kFlagString[i];
                // An offset fits in one byte because the string is 166 bytes long, and so does the
                // value that marks a missing row.
                for (unsigned row = 0; row < 64; ++row)
                    t[TableOpcodeIndex + row] = static_cast<std::uint8_t>(FindRow(row));

                for (std::size_t e = 0; e < 7; ++e)
                {
                    t[TableX87Memory + e] = kX87Memory[e];
                    for (std::size_t r = 0; r < 8; ++r) t[TableX87Register + e * 8 + r] = kX87Register[e][r];
                }
                for (std::size_t i = 0; i < sizeof kPrefixes; ++i) t[TablePrefixes + i] = kPrefixes[i];
                for (std::size_t i = 0; i < sizeof kLockOneByte; ++i) t[TableLockOneByte + i] = kLockOneByte[i];
                for (std::size_t i = 0; i < 9; ++i)
                {
                    t[TableLockTwoByte + i * 2] = kLockTwoByte[i][0];
                    t[TableLockTwoByte + i * 2 + 1] = kLockTwoByte[i][1];
                }
                for (std::size_t i = 0; i < std::size(kMemOnlyOneByte); ++i)
                {
                    t[TableMemOnlyOneByte + i * 2] = kMemOnlyOneByte[i][0];
                    t[TableMemOnlyOneByte + i * 2 + 1] = kMemOnlyOneByte[i][1];
                }
                for (std::size_t i = 0; i < std::size(kMemOnlyTwoByte); ++i)
                {
                    t[TableMemOnlyTwoByte + i * 2] = kMemOnlyTwoByte[i][0];
                    t[TableMemOnlyTwoByte + i * 2 + 1] = kMemOnlyTwoByte[i][1];
                }
                return t;
            }

            // A full area is allowed here, since IsPrefix also stops at the start of the next
            // list.
            static_assert(sizeof kPrefixes <= TableLockOneByte - TablePrefixes);
            // This list must fill its area exactly. It contains the real opcode 0x00, so a zero
            // cannot end it and LockAllowed scans the whole area.
            static_assert(sizeof kLockOneByte == TableLockTwoByte - TableLockOneByte);
            static_assert(sizeof kLockTwoByte == TableMemOnlyOneByte - TableLockTwoByte);
            // Strictly smaller, so that at least one zero byte remains after the pairs to end the
            // list. The next assertion does the same for the two-byte list.
            static_assert(sizeof kMemOnlyOneByte < TableMemOnlyTwoByte - TableMemOnlyOneByte);
            static_assert(sizeof kMemOnlyTwoByte < TableSize - TableMemOnlyTwoByte);

            constexpr std::array<std::uint8_t, TableSize> kTable = BuildTable();

            // Every opcode reads back its own flags through the packed index.
            constexpr bool TableRoundTrips()
            {
                for (unsigned op = 0; op < 512; ++op)
                {
                    // Works like the lookup at run time. Opcode 0x75 is row 14, column 5; the row
                    // starts at 68, so its flag is byte 73 of the string.
                    const std::size_t at = kTable[TableOpcodeIndex + op / 8];
                    // Catches the marker for a missing row, 166, which would otherwise read beyond
                    // the string.
                    if (at + 8 > sizeof kFlagString) return false;
                    if (!NeverLookedUp(op) && kTable[TableOpcodeFlags + at + op % 8] != FlagsOfAny(op))
                        return false;
                }
                return true;
            }
            static_assert(TableRoundTrips());

            // Looks for the opcode in a list of opcode and mask pairs and returns the mask's bit
            // for the reg field. The pair 0xFF, 0x28 has bits 3 and 5 set, so it answers true for
            // the far call and far jump forms alone. The first match decides, so an opcode must
            // not be listed twice.
            bool InPairList(std::size_t offset, std::size_t end, std::uint8_t opcode, std::uint8_t reg)
            {
                for (std::size_t i = offset; i + 1 < end && kTable[i] != 0; i += 2)
                    if (kTable[i] == opcode) return (kTable[i + 1] >> reg) & 1;
                return false;
            }
        }

        const std::array<std::uint8_t, TableSize>& OpcodeTable()
        {
            return kTable;
        }

        // Expects the shared numbering, with 256 added for opcodes after the escape. The mask
        // keeps larger numbers inside the 64 index rows.
        std::uint8_t OpcodeFlags(unsigned opcode)
        {
            return kTable[TableOpcodeFlags + kTable[TableOpcodeIndex + (opcode & 511) / 8] + opcode % 8];
        }
    }

    namespace
    {
        using namespace Detail;

        // Reads at most MaxInstructionLength bytes; asking for more marks the
        // instruction as too long.
        class Reader
        {
        public:
            explicit Reader(const std::uint8_t* p) : m_p(p) {}

            bool Has(std::size_t n) const { return m_pos + n <= MaxInstructionLength; }

            // Reads n bytes, lowest first: 78 56 34 12 gives 0x12345678. It sets failed but never
            // clears it, so one flag can collect the outcome of many reads.
            std::uint32_t Take(std::size_t n, bool& failed)
            {
                if (!Has(n))
                {
                    failed = true;
                    // Moving to the limit makes later reads fail as well, so nothing is decoded
                    // from a position in the middle of a field that did not fit.
                    m_pos = MaxInstructionLength;
                    return 0;
                }
                std::uint32_t v = 0;
                for (std::size_t i = 0; i < n; ++i) v |= std::uint32_t(m_p[m_pos + i]) << (8 * i);
                m_pos += n;
                return v;
            }

            // Has no bounds check, so the caller must ask Has(1) first.
            std::uint8_t Peek() const { return m_p[m_pos]; }
            std::size_t Pos() const { return m_pos; }

        private:
            const std::uint8_t* m_p;
            std::size_t m_pos = 0;
        };

        bool IsPrefix(std::uint8_t c)
        {
            // Stopping at a zero keeps the padding from matching opcode 0x00, which is an add and
            // not a prefix.
            for (std::size_t i = TablePrefixes; i < TableLockOneByte && kTable[i] != 0; ++i)
                if (kTable[i] == c) return true;
            return false;
        }

        bool LockAllowed(const Instruction& hs)
        {
            // Mod 3 names a register, and a lock needs a destination in memory.
            if (hs.modrmMod == 3) return false;
            if (hs.opcode == 0x0F)
                return InPairList(TableLockTwoByte, TableMemOnlyOneByte, hs.opcode2, hs.modrmReg);
            bool listed = false;
            for (std::size_t i = TableLockOneByte; i < TableLockTwoByte; ++i)
                if (kTable[i] == hs.opcode) listed = true;
            if (!listed) return false;
            // Being listed is not enough for the group opcodes, where the reg field selects the
            // operation. Compare, for instance, shares 0x80 with add but writes nothing, so it
            // cannot be locked.
            switch (hs.opcode)
            {
            case 0x80: case 0x81: case 0x82: case 0x83: return hs.modrmReg != 7; // not cmp
            case 0xF6: case 0xF7: return hs.modrmReg == 2 || hs.modrmReg == 3;    // not, neg
            case 0xFE: case 0xFF: return hs.modrmReg <= 1;                        // inc, dec
            default: return true;
            }
        }

        // Reg fields that are no instruction for the group opcodes.
        bool GroupInvalid(const Instruction& hs)
        {
            const std::uint8_t reg = hs.modrmReg;
            if (hs.opcode == 0x0F)
            {
                switch (hs.opcode2)
                {
                // Each case depends on the reg field alone. For 0xC7 after the escape, fields 1, 6
                // and 7 pass; for 0xBA, 4 to 7 do.
                case 0x00: return reg >= 6;
                case 0xBA: return reg < 4;
                case 0xC7: return reg != 1 && reg < 6;
                default: return false;
                }
            }
            switch (hs.opcode)
            {
            case 0x8F: case 0xC6: case 0xC7: return reg != 0;
            case 0xFE: return reg >= 2;
            case 0xFF: return reg == 7;
            default: return false;
            }
        }
    }

    // Fills hs and returns the number of bytes consumed. The code must be readable as far as the
    // instruction reaches, at most MaxInstructionLength bytes. After most errors decoding carries
    // on to the end, so the parts that could be read are still filled in.
    unsigned DecodeInstruction(const void* code, Instruction* hs)
    {
        // Parts that an instruction lacks must read as zero, since only the flags tell an absent
        // field from a zero one.
        std::memset(hs, 0, sizeof *hs);
        Reader in(static_cast<const std::uint8_t*>(code));
        bool failed = false;

        // Prefixes may come in any order and may repeat; within each kind the last one is kept. A
        // run of prefixes up to the length limit ends the loop, and the opcode read below then
        // fails.
        while (in.Has(1) && IsPrefix(in.Peek()))
        {
            const std::uint8_t c = static_cast<std::uint8_t>(in.Take(1, failed));
            switch (c)
            {
            case 0xF0: hs->prefixLock = c; break;
            case 0xF2: case 0xF3: hs->prefixRep = c; break;
            case 0x66: hs->prefix66 = c; break;
            case 0x67: hs->prefix67 = c; break;
            default: hs->prefixSegment = c; break;
            }
        }

        hs->opcode = static_cast<std::uint8_t>(in.Take(1, failed));
        std::uint8_t op = 0;
        if (!failed && hs->opcode == 0x0F)
        {
            hs->opcode2 = static_cast<std::uint8_t>(in.Take(1, failed));
            op = OpcodeFlags(256u + hs->opcode2);
        }
        else
        {
            op = OpcodeFlags(hs->opcode);
        }

        // The whole mask is compared because each relative jump has one of its two bits; testing
        // for any bit would refuse them all. Nothing after the opcode is read in this case.
        if (failed || (op & OpInvalid) == OpInvalid)
        {
            hs->flags |= FlagError;
            hs->length = static_cast<std::uint8_t>(in.Pos());
            return hs->length;
        }

        if (op & OpModRm)
        {
            hs->flags |= FlagModRm;
            hs->modrm = static_cast<std::uint8_t>(in.Take(1, failed));
            // ModRM splits into 2, 3 and 3 bits. 0x44 is 01 000 100: mod 1, reg 0, rm 4.
            hs->modrmMod = hs->modrm >> 6;
            hs->modrmReg = (hs->modrm >> 3) & 7;
            hs->modrmRm = hs->modrm & 7;

            if ((op & OpGroup) && GroupInvalid(*hs)) failed = true;
            // The test forms of 0xF6/0xF7 carry an immediate the other forms lack.
            if ((op & OpGroup) && hs->modrmReg <= 1)
            {
                // F7 C0 has reg 0, a test with a four-byte immediate, six bytes in all. F7 D8 has
                // reg 3, a neg, and ends after two.
                if (hs->opcode == 0xF6) op |= OpImm8;
                if (hs->opcode == 0xF7) op |= OpImmBySize;
            }

            if (hs->opcode >= 0xD9 && hs->opcode <= 0xDF)
            {
                const std::size_t e = hs->opcode - 0xD9u;
                // A register form is looked up by escape and reg field with rm as the bit; a
                // memory form by escape alone with reg as the bit. D9 D1 gives reg 2, rm 1 and
                // mask 0xFE, whose bit 1 is set, so it is refused.
                const std::uint8_t mask = hs->modrmMod == 3
                                              ? kTable[TableX87Register + e * 8 + hs->modrmReg]
                                              : kTable[TableX87Memory + e];
                const unsigned bit = hs->modrmMod == 3 ? hs->modrmRm : hs->modrmReg;
                if ((mask >> bit) & 1) failed = true;
            }

            if (hs->modrmMod == 3)
            {
                const bool memOnly = hs->opcode == 0x0F
                    ? InPairList(TableMemOnlyTwoByte, TableSize, hs->opcode2, hs->modrmReg)
                    : InPairList(TableMemOnlyOneByte, TableMemOnlyTwoByte, hs->opcode, hs->modrmReg);
                if (memOnly) failed = true;
            }

            // Must come after the ModRM fields are split, since LockAllowed reads mod and reg.
            if (hs->prefixLock && !LockAllowed(*hs)) failed = true;

            std::size_t dispSize = 0;
            if (hs->prefix67)
            {
                // 16-bit addressing: no SIB byte.
                if (hs->modrmMod == 1) dispSize = 1;
                else if (hs->modrmMod == 2 || (hs->modrmMod == 0 && hs->modrmRm == 6)) dispSize = 2;
            }
            else if (hs->modrmMod != 3)
            {
                // Rm 4 announces a SIB byte, which precedes the displacement and so must be taken
                // first. In 8B 44 24 08 the SIB is 0x24 and the displacement 0x08.
                if (hs->modrmRm == 4)
                {
                    hs->flags |= FlagSib;
                    hs->sib = static_cast<std::uint8_t>(in.Take(1, failed));
                    hs->sibScale = hs->sib >> 6;
                    hs->sibIndex = (hs->sib >> 3) & 7;
                    hs->sibBase = hs->sib & 7;
                }
                // Mod 0 normally has no displacement, but rm 5 or SIB base 5 then means a 32-bit
                // address in place of a base register. 8B 04 8D is therefore followed by four more
                // bytes, seven in all.
                if (hs->modrmMod == 1) dispSize = 1;
                else if (hs->modrmMod == 2) dispSize = 4;
                else if (hs->modrmRm == 5 || ((hs->flags & FlagSib) && hs->sibBase == 5)) dispSize = 4;
            }
            if (dispSize)
            {
                // Kept as raw bits: a one-byte displacement of -8 is stored as 0xF8, and a user of
                // the field must extend the sign according to the size flag.
                hs->disp = in.Take(dispSize, failed);
                hs->flags |= dispSize == 1 ? FlagDisp8 : dispSize == 2 ? FlagDisp16 : FlagDisp32;
            }
        }
        else if (hs->prefixLock)
        {
            // Each opcode that accepts a lock has a ModRM byte, so a lock on anything else is an
            // error.
            failed = true;
        }

        // Immediates in encoding order; a second one goes to imm2.
        bool haveImm = false;
        auto immediate = [&](std::size_t size) {
            const std::uint32_t v = in.Take(size, failed);
            if (!haveImm)
            {
                hs->imm = v;
                hs->flags |= size == 1 ? FlagImm8 : size == 2 ? FlagImm16 : FlagImm32;
                haveImm = true;
            }
            else
            {
                hs->imm2 = static_cast<std::uint16_t>(v);
                hs->flags |= FlagImm2;
            }
        };
        // The order of these tests is the order of the bytes in the code. A far call has its
        // offset before the 16-bit selector, and enter its 16-bit size before the nesting byte;
        // swapping the tests would mix up imm and imm2.
        if (op & OpImmBySize) immediate(hs->prefix66 ? 2 : 4);
        // This operand is an address, so the address-size prefix shortens it and the operand-size
        // prefix does not. 66 A1 still carries four bytes.
        if (op & OpImm32) immediate(hs->prefix67 ? 2 : 4);
        if (op & OpImm16) immediate(2);
        if (op & OpImm8) immediate(1);
        if (op & OpRel8)
        {
            // The distance is stored as an unsigned immediate, so EB F9 gives 0xF9 and not -7. It
            // counts from the end of the instruction, which is why code moved elsewhere needs it
            // recalculated.
            immediate(1);
            hs->flags |= FlagRelative;
        }
        if (op & OpRel32)
        {
            // E9 FB 1F 00 00 gives 0x1FFB and length 5; with an operand-size prefix the distance
            // is two bytes.
            immediate(hs->prefix66 ? 2 : 4);
            hs->flags |= FlagRelative;
        }

        // Errors collected along the way are reported here, once the length is final. If the limit
        // was exceeded, the length equals MaxInstructionLength.
        if (failed) hs->flags |= FlagError;
        hs->length = static_cast<std::uint8_t>(in.Pos());
        return hs->length;
    }
}
