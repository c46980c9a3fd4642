#pragma once

#include <cstddef>
#include <cstdint>

// Builds the trampoline of a hook: the target's first instructions, moved so that
// they still work at their new address, followed by a jump back into the target.
// Addresses are IA-32 addresses; all arithmetic wraps at 32 bits as the processor's does.
namespace ApiHook
{
    constexpr std::size_t TrampolineSize = 32;
    constexpr std::size_t MaxRelocated = 8;
    constexpr std::size_t PatchSize = 5;      // jmp rel32
    constexpr std::size_t AbovePatchSize = 7; // jmp rel32 above the target, then jmp short back

    // The bytes around a target as they are read: code[0] lies at address.
    struct CodeView
    {
        const std::uint8_t* code = nullptr;
        std::size_t size = 0;          // readable bytes from code on
        std::uint32_t address = 0;
        // The PatchSize bytes before the target, when they are executable code; else null.
        const std::uint8_t* above = nullptr;
    };

    struct Trampoline
    {
        std::uint8_t code[TrampolineSize];
        std::uint8_t size;
        bool patchAbove;
        std::uint8_t count;                 // relocated instructions
        std::uint8_t oldIps[MaxRelocated];  // offset of each in the target
        std::uint8_t newIps[MaxRelocated];  // offset of its copy in the trampoline
    };

    // Fills out for a trampoline that will live at trampolineAddress; false when the
    // target's first instructions cannot be moved.
    bool BuildTrampoline(const CodeView& target, std::uint32_t trampolineAddress, Trampoline& out);
}
