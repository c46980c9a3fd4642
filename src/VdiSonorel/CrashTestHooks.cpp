/*
 * Reads a JSON setting once at construction and, if it holds a positive delay and a recognised
 * crash type, arms a delayed crash on the object's own timer. The constructor drops empty or
 * invalid text and turns a standard exception into a warning; SetupFromJson checks field after
 * field and arms only when the last check has passed.
 */
#include "VdiSonorel/CrashTestHooks.h"

#include <exception>

#include "AppUtils/AppConfig.h"
#include "CrashReporterTestUtils/Crasher.h"
#include "CvLogV2/CvLogNodeV2.h"
#include "CvLogV2/CvLogTagV2.h"
#include "Utils/JsonNode.h"
#include "Utils/StringUtils.h"
#include "iCore/MsgThread.h"
#include "iCore/MsgThreadRegistry.h"

namespace VdiSonorel
{
    namespace
    {
        // The names the crasher handles without a registered thread; no thread is
        // registered for the hooks, so any other name could only fail an assertion.
        bool KnownThreadName(const std::string& name)
        {
            return name.empty() || name == "+u" || name == "+p" || name == "+r";
        }

        void Warn(const std::string& text)
        {
            // The text goes in as an argument, not as the format, so braces in an exception
            // message or a thread name are printed as they are.
            CvLogV2::GetRootLog().Add(CvLogV2::LegacyTags::Instance().Warning, "DoCrashJSON ignored: {}", text);
        }
    }

    CrashTestHooks::CrashTestHooks(const AppUtils::AppConfig& config)
        : m_timer(iCore::CurrentMsgThread()), m_config(config)
    {
        const std::wstring text = m_config.m_doCrashJSON.Value();
        // Empty or malformed text ends here without a log line.
        if (text.empty() || !Utils::JsonNode::IsValid(text))
            return;
        // A broken developer setting must not stop the engine: it keeps the default (nothing
        // armed) and says why.
        try
        {
            const Utils::JsonNode root(text);
            if (SetupFromJson(root))
                CvLogV2::GetRootLog().Add(CvLogV2::LegacyTags::Instance().Warning,
                                          "DoCrashJSON setup. Going to crash in time");
        }
        catch (const std::exception& e)
        {
            Warn(e.what());
        }
    }

    CrashTestHooks::~CrashTestHooks() = default;

    bool CrashTestHooks::SetupFromJson(const Utils::JsonNode& root)
    {
        // A missing, zero or negative time arms nothing: both 0 and -5 return false here.
        const Utils::JsonNode::Ptr time = root.FindByPath(L"time_ms");
        if (!time || time->AsInt() <= 0)
            return false;
        const Utils::JsonNode::Ptr typeNode = root.FindByPath(L"crash_type");
        if (!typeNode)
            return false;
        CrashReporterTestUtils::CrashType type;
        if (!type.FromString(typeNode->AsString(), false))
            return false;
        std::string threadName;
        // The name is optional: without it threadName stays empty, which KnownThreadName accepts.
        // Keeping the low byte of each character leaves ASCII names unchanged.
        if (const Utils::JsonNode::Ptr thread = root.FindByPath(L"thread_name"))
            for (wchar_t c : thread->AsString())
                threadName.push_back(static_cast<char>(c & 0xFF));
        if (!KnownThreadName(threadName))
        {
            // The one refusal in this method that writes a warning itself; the earlier ones only
            // return false.
            Warn("unknown thread_name '" + threadName + "'");
            return false;
        }
        CrashReporterTestUtils::StartDelayedCrash(m_timer, threadName, type,
                                                  static_cast<int>(static_cast<std::uint32_t>(time->AsInt())));
        return true;
    }
}
