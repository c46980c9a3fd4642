#include "VdiCommon/PluginBridge/DelayedCrashTest.h"

#include <algorithm>
#include <cstdint>
#include <exception>

#include "CrashReporterTestUtils/Crasher.h"
#include "CvLogV2/CvLogNodeV2.h"
#include "CvLogV2/CvLogTagV2.h"
#include "Utils/JsonNode.h"
#include "iCore/MsgThreadRegistry.h"

namespace VdiCommon::PluginBridge
{
    namespace
    {
        // The names the crasher handles without registered threads: any other would end in
        // the crasher's assertion instead of the crash that was asked for.
        bool KnownThreadName(const std::string& name)
        {
            return name.empty() || name == "+u" || name == "+p" || name == "+r";
        }
    }

    DelayedCrashTest::DelayedCrashTest(const std::wstring& json) : m_timer(iCore::CurrentMsgThread())
    {
        if (json.empty() || !Utils::JsonNode::IsValid(json)) return;
        // A setting that does not describe a crash arms nothing; it must never stop the client.
        try
        {
            const Utils::JsonNode root(json);
            const Utils::JsonNode::Ptr time = root.FindByPath(L"time_ms");
            const Utils::JsonNode::Ptr typeNode = root.FindByPath(L"crash_type");
            if (!time || time->AsInt() <= 0 || !typeNode) return;
            CrashReporterTestUtils::CrashType type;
            if (!type.FromString(typeNode->AsString(), false)) return;
            std::string threadName;
            if (const Utils::JsonNode::Ptr thread = root.FindByPath(L"thread_name"))
                for (const wchar_t c : thread->AsString()) threadName.push_back(static_cast<char>(c & 0xFF));
            if (!KnownThreadName(threadName)) return;
            // The longest interval a message timer takes (15 days).
            const std::int64_t ms = std::min<std::int64_t>(time->AsInt(), 1296000000);
            CvLogV2::GetRootLog().Add(CvLogV2::LegacyTags::Instance().Warning, "DoCrashJSON setup. Going to crash in time");
            CrashReporterTestUtils::StartDelayedCrash(m_timer, threadName, type, static_cast<int>(ms));
            m_armed = true;
        }
        catch (const std::exception&)
        {
        }
    }
}
