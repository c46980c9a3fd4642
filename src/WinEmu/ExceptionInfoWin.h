#pragma once

// Structured-exception information, Linux form.
//
// Windows hands its exception filters an exception record (code, address, parameters) and
// the CPU context. Here the same record is built from what Linux gives:
// - a processor fault is a signal (SIGSEGV, SIGBUS, SIGFPE, SIGILL) with its siginfo and
//   ucontext: the signal and its si_code map to the Windows exception code (SIGSEGV ->
//   EXCEPTION_ACCESS_VIOLATION with read/write/DEP from the page-fault error code, a SIGSEGV
//   next to the stack pointer -> EXCEPTION_STACK_OVERFLOW, integer divide -> 
//   EXCEPTION_INT_DIVIDE_BY_ZERO, ...); the context is the ucontext of the signal;
// - a thrown C++ object is a record with the code EXCEPTION_MS_CPP whose parameter 1 is the
//   object's address and parameter 2 its std::type_info (in place of the compiler's throw
//   information); casts to a base go through the C++ runtime's own catch matching.

#include <signal.h>
#include <ucontext.h>

#include <cstdint>
#include <exception>
#include <map>
#include <string>
#include <typeinfo>
#include <vector>

#include <boost/function.hpp>

#include "ESS/Assert.h"
#include "ESS/ExceptionInfo.h"

namespace Win
{
    inline constexpr std::uint32_t c_exceptionAccessViolation = 0xC0000005u;
    inline constexpr std::uint32_t c_exceptionMsCpp = 0xE06D7363u;
    inline constexpr std::uint32_t c_exceptionStackOverflow = 0xC00000FDu;
    inline constexpr std::uint32_t c_maxExceptionParameters = 15;

    // Stands for the Windows exception record: built from a signal's siginfo or a thrown C++ object.
    struct EXCEPTION_RECORD
    {
        std::uint32_t ExceptionCode = 0;
        std::uint32_t ExceptionFlags = 0;
        void* ExceptionAddress = nullptr;
        std::uint32_t NumberParameters = 0;
        std::uintptr_t ExceptionInformation[c_maxExceptionParameters] = {};
    };

    // Stands for what an exception filter receives: the record and the signal's ucontext.
    struct EXCEPTION_POINTERS
    {
        EXCEPTION_RECORD* ExceptionRecord = nullptr;
        // The CPU state at the fault; null when there is none.
        const ucontext_t* ContextRecord = nullptr;
    };

    // The symbolic name of a code of the table; null for a code the table lacks.
    const char* ExceptionCodeName(std::uint32_t code);

    // The exception code of a processor fault. stackPointer 0: no stack-overflow detection.
    std::uint32_t SignalExceptionCode(int sig, int siCode, std::uintptr_t faultAddress = 0,
                                      std::uintptr_t stackPointer = 0);

    // Fills the record of a fault signal (address = the faulting instruction; an access
    // violation gets parameter 0 = 0 read, 1 write, 8 DEP, and parameter 1 = the address).
    void FillSignalRecord(EXCEPTION_RECORD& record, int sig, const siginfo_t* si, const ucontext_t* uc);

    // A thrown C++ object seen as a structured exception. Keeps the object alive.
    class CxxExceptionRecord
    {
    public:
        // The exception being handled (call inside a catch block or a terminate handler);
        // Valid() is false when there is none.
        CxxExceptionRecord();
        explicit CxxExceptionRecord(std::exception_ptr e, const ucontext_t* context = nullptr);
        CxxExceptionRecord(const CxxExceptionRecord&) = delete;
        CxxExceptionRecord& operator=(const CxxExceptionRecord&) = delete;

        bool Valid() const { return m_valid; }
        EXCEPTION_POINTERS* Pointers() { return &m_pointers; }

    private:
        void Init(const ucontext_t* context);

        std::exception_ptr m_keep;
        EXCEPTION_RECORD m_record;
        EXCEPTION_POINTERS m_pointers;
        bool m_valid = false;
    };

    // Builds what describing an exception needs, so that a fault handler finds it ready.
    void PrepareForFaults();

    // The description, stack trace and thrown-object data of an exception.
    // ep must not be null.
    Utils::ExceptionInfo GetExceptionInfo(const EXCEPTION_POINTERS* ep);
}

namespace WinExcept
{
    struct ExceptionCodeInfo
    {
        std::uint32_t code = 0;
        std::string name;
        boost::function<void(const Win::EXCEPTION_POINTERS&, Utils::ExceptionInfo&)> details;
    };

    using ExceptionCodeTable = std::map<std::uint32_t, ExceptionCodeInfo>;

    // "0x" and eight lower-case hexadecimal digits.
    std::wstring ToHexText(const std::uint32_t& value);

    // The address of the object of the wanted type inside the thrown object, or null.
    void* CastThrownObject(const Win::EXCEPTION_POINTERS* ep, const std::type_info& wanted);

    // The types the thrown object can be caught as, most-derived first.
    std::vector<std::string> GetThrownTypeNames(const Win::EXCEPTION_POINTERS* ep);
    // The first of those; empty for an exception that is not a thrown object.
    std::string GetThrownTypeName(const Win::EXCEPTION_POINTERS* ep);

    // Type name and info of the thrown object.
    Utils::ExceptionInfo GetThrownObjectInfo(const Win::EXCEPTION_POINTERS* ep);

    template <class T>
    T* ExceptionCast(const Win::EXCEPTION_POINTERS* ep)
    {
        ESS_ASSERT(ep != 0);
        if (ep->ExceptionRecord == nullptr || ep->ExceptionRecord->ExceptionCode != Win::c_exceptionMsCpp)
            return nullptr;
        return static_cast<T*>(CastThrownObject(ep, typeid(T)));
    }
}
