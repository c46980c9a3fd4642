#pragma once

#include <exception>
#include <string>


namespace Utils
{
    // What guarded execution learned about an exception that escaped it.
    struct ExceptionInfo
    {
        ExceptionInfo() = default;
        explicit ExceptionInfo(const std::exception& e);

        std::wstring description;
        std::string stackTrace;
        std::string typeName;   // the run-time name, unprettified
        std::wstring info;

        std::wstring ToString() const;
    };

    // One unit of guarded work.
    class IExecutor
    {
    public:
        virtual ~IExecutor() = default;
        virtual void run() = 0;
    };

    template <class F>
    class ExecuterWrapper : public IExecutor
    {
    public:
        explicit ExecuterWrapper(F& f) : m_f(f) {}
        void run() override { m_f(); }

    private:
        F& m_f;
    };
}

namespace ESS
{
    [[noreturn]] void HaltOnUnexpected(const Utils::ExceptionInfo& info, const std::wstring& location);
}
