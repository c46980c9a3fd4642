#include "Platform/StackTrace.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>

#include <boost/filesystem.hpp>

#include "Platform/ModulePath.h"

namespace Platform
{
    namespace
    {
        std::string Demangle(const char* name)
        {
            int status = 0;
            char* d = abi::__cxa_demangle(name, nullptr, nullptr, &status);
            std::string result = (status == 0 && d != nullptr) ? d : name;
            std::free(d);
            return result;
        }

        // The name without its parameter list: "ns::f(int) const" -> "ns::f".
        std::string NameOnly(const std::string& full)
        {
            int depth = 0;
            for (std::size_t i = 0; i < full.size(); ++i)
            {
                char c = full[i];
                if (c == '<') ++depth;
                else if (c == '>') --depth;
                else if (c == '(' && depth == 0 && i > 0) return full.substr(0, i);
            }
            return full;
        }

        std::uintptr_t ContextPc(const ucontext_t* uc)
        {
#if defined(__x86_64__)
            return static_cast<std::uintptr_t>(uc->uc_mcontext.gregs[REG_RIP]);
#elif defined(__aarch64__)
            return static_cast<std::uintptr_t>(uc->uc_mcontext.pc);
#else
            (void)uc;
            return 0;
#endif
        }

        std::uintptr_t SymbolStart(std::uintptr_t addr)
        {
            Dl_info info{};
            if (::dladdr(reinterpret_cast<void*>(addr), &info) == 0) return 0;
            return reinterpret_cast<std::uintptr_t>(info.dli_saddr);
        }

        // The name-only line form is used when the program's separate debug-symbol file
        // ("<program>.debug") lies beside it; otherwise every line carries the address.
        bool SymbolFilePresent()
        {
            static const bool present = [] {
                namespace fs = boost::filesystem;
                const fs::path exe(GetModulePath());
                if (exe.empty()) return false;
                boost::system::error_code ec;
                const fs::path sym = exe.parent_path() / (exe.stem().string() + ".debug");
                return fs::status(sym, ec).type() != fs::status_error && fs::exists(sym, ec);
            }();
            return present;
        }

        std::string FrameLine(std::uint64_t address, const CallstackEntry& entry, bool nameOnly)
        {
            const std::string& name = entry.name.empty() ? std::string("<undefined>") : entry.name;
            if (nameOnly) return name;
            char buf[32];
            std::snprintf(buf, sizeof buf, "0x%016" PRIx64 "\t", address);
            return buf + name;
        }

        std::mutex& TraceMutex()
        {
            static std::mutex m;
            return m;
        }
    }

    StackWalker::Frames StackWalker::ShowCallstack(const ucontext_t* context)
    {
        void* raw[c_maxFrames];
        const int n = ::backtrace(raw, c_maxFrames);
        int first = 1;   // frame 0 is this function
        if (context != nullptr)
        {
            // backtrace() unwinds through the signal frame; the faulting instruction appears
            // as the frame whose address equals the context's program counter. A getcontext()
            // context points into the function that called it: that function's frame.
            const std::uintptr_t pc = ContextPc(context);
            int found = -1;
            for (int i = 0; i < n && found < 0; ++i)
                if (reinterpret_cast<std::uintptr_t>(raw[i]) == pc) found = i;
            if (found < 0)
            {
                const std::uintptr_t start = SymbolStart(pc);
                for (int i = 1; i < n && found < 0 && start != 0; ++i)
                    if (SymbolStart(reinterpret_cast<std::uintptr_t>(raw[i])) == start) found = i;
            }
            if (found < 0) return {};
            first = found;
        }
        Frames frames;
        for (int i = first; i < n; ++i)
        {
            const auto pc = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(raw[i]));
            const auto ret = i + 1 < n ? static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(raw[i + 1])) : 0;
            frames.emplace_back(pc, ret);
        }
        return frames;
    }

    bool StackWalker::GetCallstackEntry(std::uint64_t address, CallstackEntry& entry)
    {
        entry = CallstackEntry();
        if (address == 0) return false;
        entry.address = address;
        Dl_info info{};
        if (::dladdr(reinterpret_cast<void*>(static_cast<std::uintptr_t>(address)), &info) == 0) return false;
        if (info.dli_fname != nullptr)
        {
            entry.loadedImageName = info.dli_fname;
            const char* slash = std::strrchr(info.dli_fname, '/');
            entry.moduleName = slash != nullptr ? slash + 1 : info.dli_fname;
        }
        entry.baseOfImage = reinterpret_cast<std::uintptr_t>(info.dli_fbase);
        if (info.dli_sname == nullptr) return false;
        entry.name = Demangle(info.dli_sname);
        entry.undFullName = entry.name;
        entry.undName = NameOnly(entry.name);
        entry.offsetFromSymbol = address - reinterpret_cast<std::uintptr_t>(info.dli_saddr);
        return true;
    }

    StackWalker& GetStackWalker()
    {
        static StackWalker walker;
        return walker;
    }

    namespace StackWalkerEx
    {
        void GetCallstackText(std::string& text, bool skip)
        {
            text.clear();
            const bool nameOnly = SymbolFilePresent();
            try
            {
                StackWalker& walker = GetStackWalker();
                const StackWalker::Frames frames = walker.ShowCallstack();
                std::vector<std::string> lines;
                lines.reserve(frames.size());
                for (const auto& f : frames)
                {
                    CallstackEntry entry;
                    walker.GetCallstackEntry(f.first, entry);
                    lines.push_back(FrameLine(f.first, entry, nameOnly));
                }
                // Functions of the program are named (their symbols are exported), so the
                // trace machinery's own frames are recognised with or without a symbol file.
                // Should the entry point have no name, the whole walk is kept rather than lost.
                std::size_t begin = 0;
                if (skip)
                {
                    for (std::size_t i = 0; i < lines.size(); ++i)
                    {
                        if (lines[i].size() >= 23 && lines[i].find("Platform::GetStackTrace") != std::string::npos)
                        {
                            begin = i + 1;
                            break;
                        }
                    }
                }
                for (std::size_t i = begin; i < lines.size(); ++i)
                {
                    text += lines[i];
                    text += "\n";
                }
            }
            catch (const std::exception& e)
            {
                text = std::string("StackWalkerEx Exception: ") + e.what();
            }
            catch (...)
            {
                text = "StackWalkerEx: Unexpected exception occured";
            }
        }
    }

    std::string& GetStackTrace(std::string& text)
    {
        // Walks are serialised: the symbol look-ups are shared by every thread.
        std::lock_guard lock(TraceMutex());
        StackWalkerEx::GetCallstackText(text, true);
        return text;
    }
}
