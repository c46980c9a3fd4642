#include <algorithm>
#include <atomic>
#include <list>
#include <mutex>
#include <typeinfo>

#include <boost/assert.hpp>
#include <boost/function/function_base.hpp>
#include <boost/throw_exception.hpp>

#include "ESS/Assert.h"
#include "ESS/ExceptionInfo.h"
#include "ESS/Hooks.h"
#include "ESS/OsTryCatch.h"
#include "Platform/Abort.h"
#include "Platform/CxxThrowHook.h"
#include "Platform/Failure.h"
#include "Platform/StackTrace.h"
#include "Platform/TextCodec.h"
#include "Platform/ThreadId.h"
#include "Platform/TypeName.h"

namespace ESS
{
    namespace
    {
        // Guards the hook list and serialises the assertion path; never destroyed, so a
        // failure during static destruction still finds it.
        std::recursive_mutex& ModuleMutex()
        {
            static auto* p = new std::recursive_mutex;
            return *p;
        }

        std::list<ExceptionHook*>* g_pHooksList = nullptr;

        // Set while an assertion is offered to the hooks: an assertion raised by a failing
        // hook during that walk is not offered again, which would recurse without end.
        bool g_assertionHookWalk = false;

        thread_local bool t_noStackTrace = false;

        std::atomic<ThreadTextSource> g_threadTextSource{nullptr};

        std::wstring ExceptionTypeName(const BaseException& e)
        {
            std::string raw = Platform::RawTypeName(typeid(e));
            std::string name;
            try
            {
                name = Platform::PrettyTypeName(raw);
            }
            catch (...)
            {
                name = raw;
            }
            return Platform::LocaleStringToUnicode(name);
        }
    }

    // ---- CppLocation

    std::string CppLocation::ToString() const
    {
        if (file == nullptr) return {};
        std::string s = file;
        s += ":";
        s += std::to_string(line);
        s += " in ";
        if (function != nullptr) s += function;
        return s;
    }

    std::wstring CppLocation::ToWString() const
    {
        return Platform::LocaleStringToUnicode(ToString());
    }

    // ---- BaseException

    BaseException::BaseException(const std::wstring& message, const CppLocation& location,
                                 std::unique_ptr<IExtraInfo> extra)
        : m_location(location), m_message(message), m_extra(std::move(extra))
    {
    }

    BaseException::BaseException(const BaseException& other)
        : std::exception(other),
          m_location(other.m_location),
          m_message(other.m_message),
          m_extra(other.m_extra ? other.m_extra->Clone() : nullptr),
          m_stackTrace(other.m_stackTrace),
          m_textCache(other.m_textCache)
    {
    }

    BaseException& BaseException::operator=(const BaseException& other)
    {
        if (this != &other)
        {
            m_location = other.m_location;
            m_message = other.m_message;
            m_extra = other.m_extra ? other.m_extra->Clone() : nullptr;
            m_stackTrace = other.m_stackTrace;
            m_textCache = other.m_textCache;
        }
        return *this;
    }

    BaseException::~BaseException() = default;

    void BaseException::SetStackTrace(const std::string& trace)
    {
        m_stackTrace = trace;
        m_textCache.clear();
    }

    std::wstring BaseException::FullText() const
    {
        std::wstring text = L"Exception ";
        if (!m_message.empty()) text += L"\n>>>\n" + m_message + L"\n<<<\n";
        text += ExceptionTypeName(*this);
        text += L" in thread ";
        text += ThreadText();
        std::wstring location = m_location.ToWString();
        if (!location.empty()) text += L" @ " + location;
        if (!m_stackTrace.empty())
        {
            text += L"\n* Stack trace *\n";
            text += Platform::LocaleStringToUnicode(m_stackTrace);
        }
        return text;
    }

    const char* BaseException::what() const noexcept
    {
        try
        {
            if (m_textCache.empty()) m_textCache = Platform::UnicodeToUtf8(FullText());
            return m_textCache.c_str();
        }
        catch (...)
        {
            return "ESS::BaseException";
        }
    }

    // ---- hooks

    ExceptionHook::~ExceptionHook()
    {
        UnregisterHook(this);
    }

    void RegisterHook(ExceptionHook* pHook)
    {
        std::lock_guard lock(ModuleMutex());
        if (g_pHooksList == nullptr) g_pHooksList = new std::list<ExceptionHook*>;
        ESS_ASSERT(pHook);
        auto& m_list = *g_pHooksList;
        auto p = std::find(m_list.begin(), m_list.end(), pHook);
        ESS_ASSERT(p == m_list.end());
        m_list.push_back(pHook);
    }

    void UnregisterHook(ExceptionHook* pHook)
    {
        std::lock_guard lock(ModuleMutex());
        auto* pHooksList = g_pHooksList;
        ESS_ASSERT(pHooksList);
        ESS_ASSERT(pHook);
        auto& m_list = *pHooksList;
        auto p = std::find(m_list.begin(), m_list.end(), pHook);
        ESS_ASSERT(p != m_list.end());
        m_list.erase(p);
    }

    void ProcessHook(const BaseException* pE)
    {
        std::unique_lock lock(ModuleMutex());
        ESS_ASSERT(pE);
        if (g_pHooksList == nullptr) return;

        // A copy, so that a hook may unregister itself or others while it runs; a hook
        // removed (and perhaps destroyed) by an earlier one is skipped.
        const std::list<ExceptionHook*> hooks = *g_pHooksList;
        for (ExceptionHook* hook : hooks)
        {
            if (std::find(g_pHooksList->begin(), g_pHooksList->end(), hook) == g_pHooksList->end()) continue;
            try
            {
                hook->Hook(pE);
            }
            catch (const BreakHookChain&)
            {
                break;
            }
            catch (const HookRethrow&)
            {
                throw;
            }
            catch (const std::exception& e)
            {
                AssertionFailed(MakeMessage(std::string("Exception in exception hook, aborted") + "\n" + e.what()),
                                ESS_HERE, true);
            }
            catch (...)
            {
                AssertionFailed(MakeMessage("Exception in exception hook, aborted"), ESS_HERE, true);
            }
        }
    }

    // ---- raise paths

    std::wstring MakeMessage(const std::string& text)
    {
        return Platform::LocaleStringToUnicode(text);
    }

    void StoreStackTrace(BaseException& e)
    {
        // Code whose failures are expected asks for none: a trace costs a stack walk.
        if (ExceptionStackTraceScopedDisabler::IsSet()) return;
        std::string trace;
        Platform::GetStackTrace(trace);
        e.SetStackTrace(trace);
    }

    void AssertionFailed(const std::wstring& message, const CppLocation& location, bool offerToHooks)
    {
        Assertion e(message, location);
        // Taken for good: only the first failure of the process is reported.
        ModuleMutex().lock();
        StoreStackTrace(e);
        if (offerToHooks && !g_assertionHookWalk)
        {
            g_assertionHookWalk = true;
            try
            {
                ProcessHook(&e);
            }
            catch (...)
            {
                // A hook's HookRethrow cannot stop an assertion: the process ends anyway.
            }
        }
        Platform::Abort(e.FullText(), e.Message(), nullptr);
    }

    void SetThreadTextSource(ThreadTextSource source)
    {
        g_threadTextSource.store(source, std::memory_order_release);
    }

    std::wstring ThreadText()
    {
        const Platform::ThreadId id = Platform::CurrentThreadId();
        if (ThreadTextSource source = g_threadTextSource.load(std::memory_order_acquire)) return source(id);
        return std::to_wstring(id);
    }

    [[noreturn]] void HaltOnUnexpected(const Utils::ExceptionInfo& info, const std::wstring& location)
    {
        std::wstring msg = L"Halt on unexpected exception";
        if (!location.empty()) msg += L" at location " + location;
        msg += L"\n" + info.ToString() + L"\n";
        AssertionFailed(msg, ESS_HERE, true);
    }

    // ---- stack-trace disabler

    ExceptionStackTraceScopedDisabler::ExceptionStackTraceScopedDisabler() : m_saved(t_noStackTrace)
    {
        t_noStackTrace = true;
    }

    ExceptionStackTraceScopedDisabler::~ExceptionStackTraceScopedDisabler()
    {
        t_noStackTrace = m_saved;
    }

    bool ExceptionStackTraceScopedDisabler::IsSet()
    {
        return t_noStackTrace;
    }
}

// ---- Utils::ExceptionInfo

namespace Utils
{
    namespace
    {
        std::wstring Widen(const std::string& s)
        {
            return std::wstring(s.begin(), s.end());
        }
    }

    ExceptionInfo::ExceptionInfo(const std::exception& e)
    {
        typeName = Platform::RawTypeName(typeid(e));
        if (const auto* be = dynamic_cast<const ESS::BaseException*>(&e))
            info = be->FullText();
        else
            info = Platform::LocaleStringToUnicode(e.what());
    }

    std::wstring ExceptionInfo::ToString() const
    {
        std::wstring s;
        if (!description.empty()) s += description + L"; ";
        if (!typeName.empty() || !info.empty())
        {
            s += L"Exception type ";
            s += typeName.empty() ? std::wstring(L"[no type information]")
                                  : L"'" + Widen(Platform::PrettyTypeName(typeName)) + L"'";
            s += L" info ";
            s += info.empty() ? std::wstring(L"[no info]") : L"'" + info + L"'";
        }
        if (!stackTrace.empty()) s += L"\n * stack trace * \n" + Widen(stackTrace);
        return s;
    }
}

// ---- boost connections

namespace boost
{
    void assertion_failed(char const* expr, char const* function, char const* file, long line)
    {
        ESS::AssertionFailed(ESS::MakeMessage(expr), ESS::CppLocation{file, function, static_cast<std::int32_t>(line)},
                             true);
    }

    void assertion_failed_msg(char const* expr, char const* msg, char const* function, char const* file, long line)
    {
        ESS::AssertionFailed(ESS::MakeMessage(std::string(expr) + " " + msg),
                             ESS::CppLocation{file, function, static_cast<std::int32_t>(line)}, true);
    }

    // Stock boost has no hook before it throws; the C++ runtime's throw entry stands in
    // for it (Platform/CxxThrowHook.h), and calls this for every exception thrown anywhere.
    void throw_exception_hook(const std::type_info* type)
    {
        // boost throws its exceptions wrapped; both forms mean a call through an empty function.
        if (type != nullptr && (*type == typeid(boost::bad_function_call) ||
                                *type == typeid(boost::wrapexcept<boost::bad_function_call>)))
            ESS::AssertionFailed(ESS::MakeMessage("boost::bad_function_call"), ESS_HERE, true);
    }
}

namespace
{
    // The runtime's throw entry belongs to the OS layer: guarded execution's note of the throw
    // point and the check above join it from here.
    void OnCxxThrow(const std::type_info* type)
    {
        Platform::detail::NoteCxxThrow(type);
        boost::throw_exception_hook(type);
    }

    // The OS layer's failed checks take the assertion path of this module.
    [[noreturn]] void OnPlatformFailure(const char* expression, const char* file, const char* function, int line)
    {
        ESS::AssertionFailed(ESS::MakeMessage(expression), ESS::CppLocation{file, function, static_cast<std::int32_t>(line)},
                             true);
    }

    [[maybe_unused]] const bool g_lowerLayerHooksInstalled =
        (Platform::SetCxxThrowObserver(&OnCxxThrow), Platform::SetFailureHandler(&OnPlatformFailure), true);
}

// Named on the link line of every program that links this module (see its CMakeLists.txt), so
// the hooks above are installed even where nothing else refers to this file.
extern "C" const bool sonorel_ess_layer_hooks = g_lowerLayerHooksInstalled;
