#include "Platform/StackTrace.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace Platform
{
    namespace
    {
        std::string FrameText(void* addr)
        {
            Dl_info info{};
            char buf[32];
            std::snprintf(buf, sizeof buf, "0x%016llx\t", static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(addr)));
            std::string line = buf;
            if (dladdr(addr, &info) != 0 && info.dli_sname != nullptr)
            {
                int status = 0;
                std::unique_ptr<char, void (*)(void*)> d(abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status),
                                                        std::free);
                line += (status == 0 && d) ? d.get() : info.dli_sname;
            }
            else
            {
                line += "??";
            }
            if (info.dli_fname != nullptr)
            {
                line += " [";
                line += info.dli_fname;
                line += "]";
            }
            return line;
        }
    }

    std::string& GetStackTrace(std::string& text)
    {
        text.clear();
        static std::mutex walkMutex;
        // Symbol lookups cost far more than the walk; code that raises often raises from
        // the same places, so the texts of frames already seen are kept (bounded).
        static std::unordered_map<void*, std::string> frameTexts;
        constexpr std::size_t c_maxCachedFrames = 1 << 16;

        std::lock_guard lock(walkMutex);
        void* frames[64];
        int n = ::backtrace(frames, 64);
        // Frame 0 is this function.
        for (int i = 1; i < n; ++i)
        {
            auto it = frameTexts.find(frames[i]);
            if (it == frameTexts.end())
            {
                if (frameTexts.size() >= c_maxCachedFrames) frameTexts.clear();
                it = frameTexts.emplace(frames[i], FrameText(frames[i])).first;
            }
            text += it->second;
            text += "\n";
        }
        return text;
    }
}
