#pragma once

#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "CvLogV2/CvLogDirectionsV2.h"
#include "CvLogV2/CvLogFormattersV2.h"
#include "CvLogV2/CvLogRootV2.h"

namespace CvLogTest
{
    // Keeps every text written to it; an optional hook runs inside Write.
    class MemDevice : public CvLogV2::IOutputDevice
    {
    public:
        void Write(const std::wstring& text) override
        {
            texts.push_back(text);
            if (onWrite) onWrite(text);
        }

        std::vector<std::wstring> texts;
        std::function<void(const std::wstring&)> onWrite;
    };

    // Installs a direction list for one test and puts the previous one back afterwards.
    class ScopedDirections
    {
    public:
        explicit ScopedDirections(const std::function<void(CvLogV2::LogDirections&)>& fn)
            : m_saved(CvLogV2::GetLogRoot().Directions())
        {
            CvLogV2::GetLogRoot().ChangeDirections([&](CvLogV2::LogDirections& d) {
                d.Clear();
                fn(d);
            });
        }
        ~ScopedDirections()
        {
            CvLogV2::LogDirections saved = m_saved;
            CvLogV2::GetLogRoot().ChangeDirections([&](CvLogV2::LogDirections& d) { d = saved; });
        }

    private:
        CvLogV2::LogDirections m_saved;
    };

    // A direction "mem" with the CSV formatter (the header is the first text).
    inline std::shared_ptr<MemDevice> MemDirection(CvLogV2::LogDirections& d, const std::string& id = "mem",
                                                   std::shared_ptr<CvLogV2::IFormatter> fmt = nullptr)
    {
        auto dev = std::make_shared<MemDevice>();
        d.Add(id, fmt ? fmt : CvLogV2::CreateCsvFormatter(), dev);
        return dev;
    }

    inline std::string ReadFile(const std::string& path)
    {
        std::ifstream f(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    }

    inline std::string Narrow(const std::wstring& s)
    {
        return std::string(s.begin(), s.end());
    }

    // Texts whose data column (after the fourth "|") contains `part`.
    inline std::vector<std::wstring> Containing(const std::vector<std::wstring>& texts, const std::wstring& part)
    {
        std::vector<std::wstring> res;
        for (const auto& t : texts)
            if (t.find(part) != std::wstring::npos) res.push_back(t);
        return res;
    }
}
