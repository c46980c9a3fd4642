#pragma once

#include <string>

#include "ESS/CppLocation.h"
#include "Utils/IBasicInterface.h"

namespace ESS::AssertElse
{
    // Decides what a failed non-fatal check does.
    class IHook : public Utils::IBasicInterface
    {
    public:
        virtual bool IsFatal() = 0;
        virtual bool WantsInformation(const CppLocation& location) = 0;
        virtual void PutInformation(const std::wstring& text) = 0;
    };

    // Installs the hook consulted by failed checks; null restores the default (fatal) one.
    void SetHook(IHook* pHook);
    IHook* GetHook();

    // Returns false after reporting when the check failed and the hook lets it go on.
    bool Check(bool ok, const char* expression, const CppLocation& location, const std::wstring& info);
}

// Evaluates to the condition; a failure is fatal or reported, as the hook decides.
#define ESS_ASSERT_ELSE(expr, info) ::ESS::AssertElse::Check(static_cast<bool>(expr), #expr, ESS_HERE, (info))
