/*
 * Copies whole instructions from the start of an IA-32 function until five bytes are covered or
 * the function ends, recomputing relative calls and jumps for their new address. Each pass of the
 * loop in BuildTrampoline decodes one instruction, picks the bytes to emit and advances two
 * cursors, oldPos in the target and newPos in the trampoline; a final pass may emit the jump back
 * instead. When the function ends within five bytes, the bytes behind it or above it must be
 * filler for the patch to fit. The contents of out count only when the result is true.
 */
#include "WinEmu/ApiHookTrampoline.h"

#include <cstring>

#include "WinEmu/ApiHookDecoder.h"

namespace ApiHook
{
    namespace
    {
        void Put32(std::uint8_t* p, std::uint32_t v)
        {
            // Lowest byte first, as IA-32 expects, and without any alignment of p: 0x12345678 is
            // stored as 78 56 34 12.
            for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
        }

        std::uint32_t RelativeDestination(std::uint32_t address, const Instruction& hs)
        {
            const std::uint32_t next = address + hs.length;
            // An 8-bit offset must be sign-extended before it is added: EB FE at 0x1000 has next =
            // 0x1002 and offset -2, which leads back to 0x1000.
            if (hs.flags & FlagImm8) return next + static_cast<std::uint32_t>(static_cast<std::int8_t>(hs.imm));
            return next + hs.imm;
        }

        // Filler is one padding byte repeated, so a mixed run such as 90 CC is refused. An empty
        // run passes because there is nothing to overwrite.
        bool IsFiller(const std::uint8_t* p, std::size_t n)
        {
            if (n == 0) return true;
            if (p[0] != 0x00 && p[0] != 0x90 && p[0] != 0xCC) return false;
            for (std::size_t i = 1; i < n; ++i)
                if (p[i] != p[0]) return false;
            return true;
        }
    }

    bool BuildTrampoline(const CodeView& target, std::uint32_t trampolineAddress, Trampoline& out)
    {
        // The count must start at zero, since it is the index into oldIps and newIps.
        std::memset(&out, 0, sizeof out);
        const std::uint32_t base = target.address;

        std::size_t oldPos = 0;
        std::size_t newPos = 0;
        std::uint32_t jmpDest = 0; // furthest jump target inside the patched bytes
        bool finished = false;

        // The unsigned subtraction tests both ends at once: a destination of base - 1 wraps to
        // 0xFFFFFFFF and counts as outside.
        auto inside = [&](std::uint32_t dest) { return dest - base < PatchSize; };

        while (!finished)
        {
            const std::uint32_t address = base + static_cast<std::uint32_t>(oldPos);
            std::uint8_t emitted[16];
            std::size_t emittedSize = 0;
            Instruction hs{};
            bool moved = false; // an instruction of the target, not the jump back

            if (oldPos >= PatchSize)
            {
                // Covered: continue in the target behind the moved instructions.
                emitted[0] = 0xE9;
                // The offset counts from the end of the five-byte jump. With base 0x1000, six
                // bytes moved unchanged and the trampoline at 0x5000, it is 0x1006 - 0x500B =
                // 0xFFFFBFFB. hs stays zeroed in this pass, so oldPos does not move.
                Put32(emitted + 1, address - (trampolineAddress + static_cast<std::uint32_t>(newPos) + 5));
                emittedSize = 5;
                finished = true;
            }
            else
            {
                // Decode from a padded copy so that nothing past the view is read; an
                // instruction that runs past it cannot be moved.
                std::uint8_t window[MaxInstructionLength + 1];
                std::memset(window, 0xCC, sizeof window);
                if (oldPos >= target.size) return false;
                const std::size_t avail = target.size - oldPos;
                std::memcpy(window, target.code + oldPos, avail < sizeof window ? avail : sizeof window);

                DecodeInstruction(window, &hs);
                moved = true;
                if ((hs.flags & FlagError) || hs.length > avail) return false;

                std::memcpy(emitted, window, hs.length);
                emittedSize = hs.length;

                const bool relative = (hs.flags & FlagRelative) != 0;
                // A 16-bit relative form would be widened silently; refuse it instead.
                if (relative && (hs.prefix66 || hs.prefix67)) return false;

                const std::uint32_t here = trampolineAddress + static_cast<std::uint32_t>(newPos);
                if (relative && hs.opcode == 0xE8)
                {
                    emitted[0] = 0xE8;
                    // The destination stays and the offset changes: a call at 0x1000 to 0x1105,
                    // copied to 0x5000, gets 0x1105 - 0x5005 = 0xFFFFC100.
                    Put32(emitted + 1, RelativeDestination(address, hs) - (here + 5));
                    emittedSize = 5;
                }
                else if (relative && (hs.opcode == 0xE9 || hs.opcode == 0xEB))
                {
                    const std::uint32_t dest = RelativeDestination(address, hs);
                    if (inside(dest))
                    {
                        // The jump is copied unchanged, as its destination moves along with it.
                        // jmpDest remembers how far the code is still reachable.
                        if (dest > jmpDest) jmpDest = dest;
                    }
                    else
                    {
                        emitted[0] = 0xE9;
                        Put32(emitted + 1, dest - (here + 5));
                        emittedSize = 5;
                        // Nothing runs on behind this jump, so no jump back is needed, unless an
                        // earlier internal jump lands further on.
                        finished = address >= jmpDest;
                    }
                }
                else if (relative && ((hs.opcode >= 0x70 && hs.opcode <= 0x7F) ||
                                      (hs.opcode == 0x0F && hs.opcode2 >= 0x80 && hs.opcode2 <= 0x8F)))
                {
                    const std::uint32_t dest = RelativeDestination(address, hs);
                    if (inside(dest))
                    {
                        if (dest > jmpDest) jmpDest = dest;
                    }
                    else
                    {
                        // The low four bits hold the condition in both encodings, so a short 74
                        // (jz) becomes 0F 84 with a 32-bit offset.
                        const std::uint8_t cond = hs.opcode == 0x0F ? (hs.opcode2 & 0x0F) : (hs.opcode & 0x0F);
                        emitted[0] = 0x0F;
                        emitted[1] = static_cast<std::uint8_t>(0x80 | cond);
                        Put32(emitted + 2, dest - (here + 6));
                        emittedSize = 6;
                    }
                }
                else if (relative && hs.opcode >= 0xE0 && hs.opcode <= 0xE3)
                {
                    // loop, loope, loopne, jecxz have no 32-bit form to widen to.
                    const std::uint32_t dest = RelativeDestination(address, hs);
                    if (!inside(dest)) return false;
                    if (dest > jmpDest) jmpDest = dest;
                }
                else if (hs.opcode == 0xC2 || hs.opcode == 0xC3)
                {
                    // A return that an earlier jump skips is not the end: in 74 01 C3 the jump
                    // sets jmpDest to base + 3, so the C3 at base + 2 lets the loop go on.
                    finished = address >= jmpDest;
                }

                // Internal jumps keep their offsets only while the bytes they skip keep their length.
                if (address < jmpDest && emittedSize != hs.length) return false;
                if (out.count >= MaxRelocated) return false;
            }

            // Checked before the copy, as widened jumps and the jump back can outgrow the 32 bytes
            // of out.code.
            if (newPos + emittedSize > TrampolineSize) return false;

            if (moved)
            {
                out.oldIps[out.count] = static_cast<std::uint8_t>(oldPos);
                out.newIps[out.count] = static_cast<std::uint8_t>(newPos);
                ++out.count;
            }
            std::memcpy(out.code + newPos, emitted, emittedSize);
            newPos += emittedSize;
            // The cursors drift apart when a jump is widened: a two-byte EB adds 2 here but 5 to
            // newPos.
            oldPos += hs.length;
        }

        out.size = static_cast<std::uint8_t>(newPos);

        if (oldPos < PatchSize)
        {
            // The function ended early: the patch may still fit over filler bytes.
            const std::size_t readable = target.size < PatchSize ? target.size : PatchSize;
            // For 33 C0 C3 oldPos is 3, so the two bytes behind the return must be filler, and all
            // five bytes must be readable.
            if (readable == PatchSize && IsFiller(target.code + oldPos, PatchSize - oldPos)) return true;

            // The patch above needs only two bytes at the target, for the short jump back. A lone
            // C3 covers one, so the byte behind it must be filler.
            const bool twoCovered = oldPos >= 2 || (target.size >= 2 && IsFiller(target.code + oldPos, 2 - oldPos));
            if (twoCovered && target.above && IsFiller(target.above, PatchSize))
            {
                out.patchAbove = true;
                return true;
            }
            return false;
        }
        return true;
    }
}
