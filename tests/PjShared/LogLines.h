/*
 * Redirects the process-wide log into memory for the lifetime of an object, so that tests can
 * search or wait for lines. The constructor saves the current directions and puts its own sink in
 * their place; the destructor puts the saved ones back. Writers and readers meet at the sink's
 * mutex.
 */
#pragma once

// Collects "Tag|text" of every log record written while alive, from any thread.

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "CvLogV2/CvLogDirectionsV2.h"
#include "CvLogV2/CvLogRecordV2.h"
#include "CvLogV2/CvLogRootV2.h"
#include "Utils/StringUtils.h"

namespace PjSharedTest
{
    // Nested objects must end in reverse order, since each restores the directions it found.
    class LogLines
    {
    public:
        LogLines() : m_saved(CvLogV2::GetLogRoot().Directions())
        {
            CvLogV2::GetLogRoot().ChangeDirections([&](CvLogV2::LogDirections& d) {
                d.Clear();
                // The sink is passed twice because it is both the formatter and the output device.
                d.Add("pjTest", m_sink, m_sink);
            });
        }
        ~LogLines()
        {
            CvLogV2::LogDirections saved = m_saved;
            CvLogV2::GetLogRoot().ChangeDirections([&](CvLogV2::LogDirections& d) { d = saved; });
        }
        // A copy would restore the directions a second time.
        LogLines(const LogLines&) = delete;
        LogLines& operator=(const LogLines&) = delete;

        std::vector<std::string> With(const std::string& part) const
        {
            // Held while copying the matches out, as other threads may be appending.
            std::lock_guard<std::mutex> lock(m_sink->mutex);
            std::vector<std::string> res;
            for (const auto& l : m_sink->lines)
                if (l.find(part) != std::string::npos) res.push_back(l);
            return res;
        }

        std::size_t Count(const std::string& part) const { return With(part).size(); }

        // Waits at most timeoutMs for a line containing `part`.
        bool WaitFor(const std::string& part, int timeoutMs) const
        {
            const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
            while (std::chrono::steady_clock::now() < end)
            {
                if (Count(part) > 0) return true;
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            // A last look catches a line written during the final sleep, and makes a timeout of 0
            // check once.
            return Count(part) > 0;
        }

    private:
        struct Sink : CvLogV2::IFormatter, CvLogV2::IOutputDevice
        {
            std::wstring Format(const CvLogV2::LogRecord& rec) override
            {
                return Utils::Utf8ToUnicode(rec.TagName) + L"|" + rec.Text;
            }
            void Write(const std::wstring& text) override
            {
                std::lock_guard<std::mutex> lock(mutex);
                lines.push_back(Utils::UnicodeToUtf8(text));
            }
            mutable std::mutex mutex;
            std::vector<std::string> lines;
        };

        std::shared_ptr<Sink> m_sink = std::make_shared<Sink>();
        CvLogV2::LogDirections m_saved;
    };
}
