#pragma once

// Stack traces of the calling thread, from the C++ runtime's unwinder (backtrace) with
// symbols from the dynamic symbol table (dladdr) and demangled names. Programs are linked
// with their symbols exported, so functions of the program itself have names too; a frame
// whose function has no exported name (a static function, an anonymous namespace) shows
// "<undefined>".

#include <ucontext.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace Platform
{
    // The calling thread's stack as text, one frame a line, innermost first, beginning with
    // the caller of this function.
    std::string& GetStackTrace(std::string& text);

    // One frame, as far as the dynamic symbol table knows it.
    struct CallstackEntry
    {
        std::uint64_t address = 0;
        std::string name;              // demangled
        std::string undName;           // the name without its parameter list
        std::string undFullName;       // demangled, as name
        std::uint64_t offsetFromSymbol = 0;
        std::string moduleName;        // file name of the module
        std::uint64_t baseOfImage = 0;
        std::string loadedImageName;   // full path of the module
    };

    // The process-wide walker.
    class StackWalker
    {
    public:
        // Program counter and return address of each frame, innermost first.
        using Frames = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

        // The frames of the calling thread: from this point when context is null, otherwise
        // from the instruction of the context, which must belong to a signal or
        // getcontext() of the calling thread whose frames are still on its stack.
        Frames ShowCallstack(const ucontext_t* context = nullptr);

        // True when a symbol was found for the address.
        bool GetCallstackEntry(std::uint64_t address, CallstackEntry& entry);

        static constexpr int c_maxFrames = 256;
    };

    StackWalker& GetStackWalker();

    namespace StackWalkerEx
    {
        // The calling thread's trace; with skip, the frames up to and including
        // Platform::GetStackTrace are left out.
        void GetCallstackText(std::string& text, bool skip);
    }
}
