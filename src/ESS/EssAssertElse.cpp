#include "ESS/EssAssertElse.h"

#include <fmt/format.h>
#include <fmt/xchar.h>

#include "ESS/Assert.h"
#include "Platform/StackTrace.h"
#include "Utils/StringUtils.h"

namespace ESS::AssertElse
{
    namespace
    {
        // Until the plug-in installs its own, a failed check is as fatal as an assertion.
        class DefaultHook : public IHook
        {
        public:
            bool IsFatal() override { return true; }
            bool WantsInformation(const CppLocation&) override { return false; }
            void PutInformation(const std::wstring&) override { ESS_HALT("Unimplemented!"); }
        };

        DefaultHook* g_pDefaultHook = new DefaultHook;
        IHook* g_pHook = nullptr;

        IHook& CurrentHook()
        {
            if (g_pHook != nullptr) return *g_pHook;
            ESS_ASSERT(g_pDefaultHook);
            return *g_pDefaultHook;
        }
    }

    void SetHook(IHook* pHook)
    {
        g_pHook = pHook;
    }

    IHook* GetHook()
    {
        return g_pHook;
    }

    bool Check(bool ok, const char* expression, const CppLocation& location, const std::wstring& info)
    {
        if (ok) return true;
        IHook& hook = CurrentHook();
        if (hook.IsFatal()) AssertionFailed(MakeMessage(expression), location, true);
        if (hook.WantsInformation(location))
        {
            std::string stack;
            Platform::GetStackTrace(stack);
            std::wstring text = fmt::format(L"Assertion '{}' failed at '{}'; info '{}'", MakeMessage(expression),
                                            location.ToWString(), info);
            text += fmt::format(L"; stack:\n{}", Utils::LocaleStringToUnicode(stack));
            hook.PutInformation(text);
        }
        return false;
    }
}
