#pragma once

// A developer setting that crashes the engine a given time after start, in a given way, to
// exercise crash reporting on a real endpoint. Armed once at construction; empty: nothing.

#include <memory>

#include "iCore/MsgTimerEx.h"

namespace AppUtils
{
    class AppConfig;
}
namespace Utils
{
    class JsonNode;
}

namespace VdiSonorel
{
    class CrashTestHooks
    {
    public:
        // On the engine's message thread.
        explicit CrashTestHooks(const AppUtils::AppConfig& config);
        ~CrashTestHooks();
        CrashTestHooks(const CrashTestHooks&) = delete;
        CrashTestHooks& operator=(const CrashTestHooks&) = delete;

        // True when a crash was armed.
        bool SetupFromJson(const Utils::JsonNode& root);

    private:
        iCore::MsgTimerEx m_timer;
        const AppUtils::AppConfig& m_config;
    };
}
