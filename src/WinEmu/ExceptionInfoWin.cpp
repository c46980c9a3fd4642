/*
 * Translates Linux fault signals and thrown C++ objects into Windows-style exception records, and
 * turns such records into readable text. A signal passes through SignalExceptionCode into
 * FillSignalRecord, while a C++ object passes through CxxExceptionRecord, which stores the
 * addresses of the object and its type as parameters. GetExceptionInfo then finds the code in one
 * shared table, whose entry may name a routine that adds details for that kind of exception. The
 * table allocates when first used, so PrepareForFaults has to run before a fault handler needs it.
 * Static initialisation also registers describers here for the guarded execution in Platform.
 */
#include "WinEmu/ExceptionInfoWin.h"

#include <cxxabi.h>
#include <signal.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "ESS/Exceptions.h"
#include "ESS/OsTryCatch.h"
#include "WinEmu/SafeCOM.h"
#include "Platform/StackTrace.h"
#include "Platform/TypeName.h"
#include "Utils/StringUtils.h"

namespace Win
{
    namespace
    {
        struct CodeName
        {
            std::uint32_t code;
            const char* name;
        };

        // The Windows SDK values of the exception codes, in the order of the code table.
        constexpr CodeName c_codes[] = {
            {0xC0000005u, "EXCEPTION_ACCESS_VIOLATION"},
            {0xE06D7363u, "EXCEPTION_MS_CPP"},
            {0x80000002u, "EXCEPTION_DATATYPE_MISALIGNMENT"},
            {0x80000003u, "EXCEPTION_BREAKPOINT"},
            {0x80000004u, "EXCEPTION_SINGLE_STEP"},
            {0xC000008Cu, "EXCEPTION_ARRAY_BOUNDS_EXCEEDED"},
            {0xC000008Du, "EXCEPTION_FLT_DENORMAL_OPERAND"},
            {0xC000008Eu, "EXCEPTION_FLT_DIVIDE_BY_ZERO"},
            {0xC000008Fu, "EXCEPTION_FLT_INEXACT_RESULT"},
            {0xC0000090u, "EXCEPTION_FLT_INVALID_OPERATION"},
            {0xC0000091u, "EXCEPTION_FLT_OVERFLOW"},
            {0xC0000092u, "EXCEPTION_FLT_STACK_CHECK"},
            {0xC0000093u, "EXCEPTION_FLT_UNDERFLOW"},
            {0xC0000094u, "EXCEPTION_INT_DIVIDE_BY_ZERO"},
            {0xC0000095u, "EXCEPTION_INT_OVERFLOW"},
            {0xC0000096u, "EXCEPTION_PRIV_INSTRUCTION"},
            {0xC0000006u, "EXCEPTION_IN_PAGE_ERROR"},
            {0xC000001Du, "EXCEPTION_ILLEGAL_INSTRUCTION"},
            {0xC0000025u, "EXCEPTION_NONCONTINUABLE_EXCEPTION"},
            {0xC00000FDu, "EXCEPTION_STACK_OVERFLOW"},
            {0xC0000026u, "EXCEPTION_INVALID_DISPOSITION"},
            {0x80000001u, "EXCEPTION_GUARD_PAGE"},
            {0xC0000008u, "EXCEPTION_INVALID_HANDLE"},
            {0xC000013Au, "CONTROL_C_EXIT"},
            {0xC00002B4u, "STATUS_FLOAT_MULTIPLE_FAULTS"},
            {0xC00002B5u, "STATUS_FLOAT_MULTIPLE_TRAPS"},
            {0xC00002C9u, "STATUS_REG_NAT_CONSUMPTION"},
            {0xC015000Fu, "STATUS_SXS_EARLY_DEACTIVATION"},
            {0xC0150010u, "STATUS_SXS_INVALID_DEACTIVATION"},
        };

        // A fault this close to the stack pointer is taken for a stack overflow.
        constexpr std::uintptr_t c_stackOverflowReach = 64 * 1024;

        // Copies each char to one wchar_t without decoding, which is right for ASCII only. It is
        // used here for code names, access words and hexadecimal digits.
        std::wstring Widen(const std::string& s) { return std::wstring(s.begin(), s.end()); }

        // "0x" and the address as the full pointer width of upper-case hexadecimal digits.
        std::wstring AddressText(const void* p)
        {
            char buf[32];
            // The field width is two digits per pointer byte: with 8-byte pointers 0x1234 becomes
            // 0x0000000000001234. That is 18 characters and the terminator, well within the
            // buffer.
            std::snprintf(buf, sizeof buf, "0x%0*" PRIXPTR, static_cast<int>(sizeof(void*) * 2),
                          reinterpret_cast<std::uintptr_t>(p));
            return Widen(buf);
        }

        // Appends to the description GetExceptionInfo has already written, so it must run after
        // it. A write to address 0 adds "; write " and an all-zero address.
        void AccessViolationDetails(const EXCEPTION_POINTERS& ep, Utils::ExceptionInfo& info)
        {
            const EXCEPTION_RECORD& r = *ep.ExceptionRecord;
            // Both parameters are read below, so a record with fewer keeps its plain description.
            if (r.NumberParameters < 2) return;
            const char* op = "undefined";
            switch (r.ExceptionInformation[0])
            {
            case 0: op = "read"; break;
            case 1: op = "write"; break;
            case 8: op = "DEP"; break;
            default: break;
            }
            // Addresses are 64-bit here: all their digits are written.
            char buf[32];
            std::snprintf(buf, sizeof buf, "0x%0*" PRIxPTR, static_cast<int>(sizeof(void*) * 2),
                          r.ExceptionInformation[1]);
            info.description += L"; " + Widen(op) + L" " + Widen(buf);
        }

        // Copies only the type name and info. Assigning the whole structure would wipe the
        // description and stack trace that GetExceptionInfo has already filled in.
        void ThrownObjectDetails(const EXCEPTION_POINTERS& ep, Utils::ExceptionInfo& info)
        {
            Utils::ExceptionInfo thrown = WinExcept::GetThrownObjectInfo(&ep);
            info.typeName = thrown.typeName;
            info.info = thrown.info;
        }

        WinExcept::ExceptionCodeTable MakeCodeTable()
        {
            WinExcept::ExceptionCodeTable table;
            for (const CodeName& c : c_codes)
            {
                WinExcept::ExceptionCodeInfo entry;
                entry.code = c.code;
                entry.name = c.name;
                // Only these two codes get a details routine. The other entries keep an empty
                // function, which GetExceptionInfo tests before calling.
                if (c.code == c_exceptionAccessViolation) entry.details = &AccessViolationDetails;
                if (c.code == c_exceptionMsCpp) entry.details = &ThrownObjectDetails;
                table.emplace(c.code, entry);
            }
            return table;
        }

        // Built once, before any fault: a fault handler must not have to allocate it.
        const WinExcept::ExceptionCodeTable& CodeTable()
        {
            // The table is allocated and never deleted, so no static destructor removes it and a
            // fault during program exit can still use it.
            static const WinExcept::ExceptionCodeTable* const table = new WinExcept::ExceptionCodeTable(MakeCodeTable());
            return *table;
        }

        // Gives one line per stack frame, in the order the walker returns them, with "<undef>" for
        // a frame that has no symbol name. A null context gives empty text, so a record built
        // without a CPU state has no trace.
        std::string ContextTrace(const ucontext_t* context)
        {
            if (context == nullptr) return {};
            Platform::StackWalker& walker = Platform::GetStackWalker();
            std::string text;
            for (const auto& frame : walker.ShowCallstack(context))
            {
                Platform::CallstackEntry entry;
                walker.GetCallstackEntry(frame.first, entry);
                if (!text.empty()) text += "\n";
                text += entry.name.empty() ? std::string("<undef>") : entry.name;
            }
            return text;
        }

        // Reads one register by its index in gregs. It gives 0 for a null context or on another
        // architecture, and a 0 stack pointer in turn switches off the stack-overflow test in
        // SignalExceptionCode.
        std::uintptr_t ContextRegister(const ucontext_t* uc, int reg)
        {
#if defined(__x86_64__)
            return uc != nullptr ? static_cast<std::uintptr_t>(uc->uc_mcontext.gregs[reg]) : 0;
#else
            (void)uc;
            (void)reg;
            return 0;
#endif
        }

        // Walks the class hierarchy of a thrown type, most-derived first, then the bases in
        // declaration order, depth first (the order in which a catch would consider them).
        void CollectTypes(const std::type_info* t, std::vector<const std::type_info*>& out)
        {
            // Stops for a null type, which is what ThrownType returns for a record without a C++
            // object; the list then stays empty.
            if (t == nullptr) return;
            out.push_back(t);
            // The runtime uses this class for a type with a single public, non-virtual base, so no
            // access check is needed. A type matching neither cast has no bases to follow and ends
            // the recursion.
            if (auto si = dynamic_cast<const abi::__si_class_type_info*>(t))
            {
                CollectTypes(si->__base_type, out);
            }
            else if (auto vmi = dynamic_cast<const abi::__vmi_class_type_info*>(t))
            {
                // Non-public bases are skipped with everything above them, because a catch clause
                // can't match through them. A base reached along two paths is listed twice.
                for (unsigned i = 0; i < vmi->__base_count; ++i)
                    if ((vmi->__base_info[i].__offset_flags & abi::__base_class_type_info::__public_mask) != 0)
                        CollectTypes(vmi->__base_info[i].__base_type, out);
            }
        }

        const std::type_info* ThrownType(const EXCEPTION_POINTERS* ep)
        {
            if (ep == nullptr || ep->ExceptionRecord == nullptr) return nullptr;
            const EXCEPTION_RECORD& r = *ep->ExceptionRecord;
            // Other codes give their parameters other meanings, and the type is the third one, so
            // both the code and the count must match before parameter 2 is treated as a pointer.
            if (r.ExceptionCode != c_exceptionMsCpp || r.NumberParameters < 3) return nullptr;
            return reinterpret_cast<const std::type_info*>(r.ExceptionInformation[2]);
        }
    }

    // Searches the constant array rather than the map, so it allocates nothing and works before
    // the table is built.
    const char* ExceptionCodeName(std::uint32_t code)
    {
        for (const CodeName& c : c_codes)
            if (c.code == code) return c.name;
        return nullptr;
    }

    // Maps a signal to a code, using siCode to choose among the causes of that one signal. It
    // depends on nothing but its arguments, so FillSignalRecord and FaultCode share it.
    std::uint32_t SignalExceptionCode(int sig, int siCode, std::uintptr_t faultAddress, std::uintptr_t stackPointer)
    {
        switch (sig)
        {
        case SIGSEGV:
            // Both limits are inclusive and lie 64 KiB either side of the stack pointer. With the
            // pointer at 0x7fff0000, faults from 0x7ffe0000 to 0x80000000 count as a stack
            // overflow. Adding the reach to the fault address, rather than subtracting it from the
            // pointer, avoids wrapping below zero for a small stack pointer.
            if (stackPointer != 0 && faultAddress + c_stackOverflowReach >= stackPointer &&
                faultAddress <= stackPointer + c_stackOverflowReach)
                return c_exceptionStackOverflow;
            return c_exceptionAccessViolation;
        case SIGBUS:
            // A misaligned access gives the misalignment code, and other bus errors give the
            // in-page error.
            return siCode == BUS_ADRALN ? 0x80000002u : 0xC0000006u;
        case SIGILL:
            // Privileged opcodes and registers give the privileged-instruction code; other causes
            // count as an illegal instruction.
            return (siCode == ILL_PRVOPC || siCode == ILL_PRVREG) ? 0xC0000096u : 0xC000001Du;
        case SIGTRAP:
            // A trace trap is a single step, and other traps count as a breakpoint.
            return siCode == TRAP_TRACE ? 0x80000004u : 0x80000003u;
        case SIGFPE:
            switch (siCode)
            {
            case FPE_INTOVF: return 0xC0000095u;
            case FPE_FLTDIV: return 0xC000008Eu;
            case FPE_FLTOVF: return 0xC0000091u;
            case FPE_FLTUND: return 0xC0000093u;
            case FPE_FLTRES: return 0xC000008Fu;
            case FPE_FLTINV: return 0xC0000090u;
            case FPE_FLTSUB: return 0xC000008Cu;
            // Integer division by zero (FPE_INTDIV) arrives here, together with causes not listed
            // above.
            default: return 0xC0000094u;
            }
        default:
            // Zero means the signal has no mapping. No table entry has this code.
            return 0;
        }
    }

    void FillSignalRecord(EXCEPTION_RECORD& record, int sig, const siginfo_t* si, const ucontext_t* uc)
    {
        // Clears the record first, so one that is reused carries no parameters from an earlier
        // fault.
        record = EXCEPTION_RECORD();
        // Without siginfo the fault address and the si_code both count as 0.
        const auto faultAddress = reinterpret_cast<std::uintptr_t>(si != nullptr ? si->si_addr : nullptr);
#if defined(__x86_64__)
        const std::uintptr_t pc = ContextRegister(uc, REG_RIP);
        const std::uintptr_t sp = ContextRegister(uc, REG_RSP);
#else
        const std::uintptr_t pc = 0;
        const std::uintptr_t sp = 0;
#endif
        // Passing the real stack pointer is what lets a SIGSEGV become a stack overflow. In that
        // case the block below is skipped and the record has no parameters.
        record.ExceptionCode = SignalExceptionCode(sig, si != nullptr ? si->si_code : 0, faultAddress, sp);
        record.ExceptionAddress = reinterpret_cast<void*>(pc);
        if (record.ExceptionCode == c_exceptionAccessViolation)
        {
            std::uintptr_t op = 0;
#if defined(__x86_64__)
            // The page-fault error code: bit 1 a write, bit 4 an instruction fetch.
            const std::uintptr_t err = ContextRegister(uc, REG_ERR);
            // The instruction fetch is tested first. Error code 0x15 has bit 4 set and gives 8,
            // 0x6 has bit 1 set and gives 1, and 0x4 has neither and gives 0. These are the values
            // AccessViolationDetails turns into words.
            op = (err & 16) != 0 ? 8 : (err & 2) != 0 ? 1 : 0;
#endif
            record.NumberParameters = 2;
            record.ExceptionInformation[0] = op;
            record.ExceptionInformation[1] = faultAddress;
        }
    }

    // current_exception is null outside a handler, and Init then leaves the record invalid.
    CxxExceptionRecord::CxxExceptionRecord() : CxxExceptionRecord(std::current_exception()) {}

    // The held exception_ptr keeps the thrown object alive, so the raw addresses Init stores in
    // the record stay usable for as long as this object exists.
    CxxExceptionRecord::CxxExceptionRecord(std::exception_ptr e, const ucontext_t* context) : m_keep(std::move(e))
    {
        Init(context);
    }

    void CxxExceptionRecord::Init(const ucontext_t* context)
    {
        // The pointers refer to a member of this same object, so they must not outlive it, and a
        // memberwise copy would still point at the source.
        m_pointers.ExceptionRecord = &m_record;
        m_pointers.ContextRecord = context;
        // With no exception the code stays 0 and Valid() false, but Pointers() still leads to a
        // real, empty record rather than to null.
        if (!m_keep) return;
        // The C++ runtime's exception_ptr (libstdc++ and libc++ alike) is one pointer: the
        // address of the thrown object.
        static_assert(sizeof(std::exception_ptr) == sizeof(void*));
        void* object = nullptr;
        // Copies the pointer's bytes out of the exception_ptr, leaving its reference count alone.
        // The assertion above stops the build if the type is ever larger than one pointer.
        std::memcpy(&object, static_cast<const void*>(&m_keep), sizeof object);
        const std::type_info* type = abi::__cxa_current_exception_type();
        if (type == nullptr)
        {
            // Outside a handler: learn the type by rethrowing the kept object.
            try
            {
                std::rethrow_exception(m_keep);
            }
            catch (...)
            {
                type = abi::__cxa_current_exception_type();
            }
        }
        // Both addresses are needed for a cast later, so without either the record keeps code 0
        // and stays invalid.
        if (object == nullptr || type == nullptr) return;
        m_record.ExceptionCode = c_exceptionMsCpp;
        m_record.ExceptionFlags = 1;   // not continuable
        // A thrown object has an instruction address only when the caller supplied a CPU context.
        m_record.ExceptionAddress = context != nullptr ?
#if defined(__x86_64__)
            reinterpret_cast<void*>(context->uc_mcontext.gregs[REG_RIP])
#else
            nullptr
#endif
            : nullptr;
        // ThrownType refuses a record with fewer than three parameters, so the count and the
        // positions below must stay in step with it and with CastThrownObject.
        m_record.NumberParameters = 3;
        m_record.ExceptionInformation[0] = 0x19930520;   // the magic number of a thrown object
        m_record.ExceptionInformation[1] = reinterpret_cast<std::uintptr_t>(object);
        m_record.ExceptionInformation[2] = reinterpret_cast<std::uintptr_t>(type);
        m_valid = true;
    }

    // Builds the description in order: code, address, then details. An access violation reads
    // "Windows Exception EXCEPTION_ACCESS_VIOLATION (0xc0000005) at " and the address, followed by
    // "; read " and the address accessed.
    Utils::ExceptionInfo GetExceptionInfo(const EXCEPTION_POINTERS* ep)
    {
        ESS_ASSERT(ep != 0 && ep->ExceptionRecord != 0);
        const WinExcept::ExceptionCodeTable& table = CodeTable();
        Utils::ExceptionInfo info;
        const EXCEPTION_RECORD& r = *ep->ExceptionRecord;
        std::wstring codeText = WinExcept::ToHexText(r.ExceptionCode);
        const std::wstring addressText = AddressText(r.ExceptionAddress);
        boost::function<void(const EXCEPTION_POINTERS&, Utils::ExceptionInfo&)> details;
        auto it = table.find(r.ExceptionCode);
        // A code missing from the table is still reported, by its hexadecimal value alone and
        // without details.
        if (it != table.end())
        {
            codeText = Widen(it->second.name) + L" (" + codeText + L")";
            details = it->second.details;
        }
        info.description = L"Windows Exception " + codeText + L" at " + addressText;
        info.stackTrace = ContextTrace(ep->ContextRecord);
        // Runs last because a routine may append to the description set above.
        if (details) details(*ep, info);
        return info;
    }
}

namespace Win
{
    // The call is made only for its side effect of building the table. Without it, the first
    // GetExceptionInfo would allocate it, possibly inside a fault handler.
    void PrepareForFaults() { CodeTable(); }
}

namespace WinExcept
{
    std::wstring ToHexText(const std::uint32_t& value)
    {
        wchar_t buf[16];
        // Pads with zeros to eight digits, so 5 becomes 0x00000005. That needs 11 characters with
        // the terminator.
        std::swprintf(buf, 16, L"0x%08x", static_cast<unsigned>(value));
        return buf;
    }

    // The result can differ from the address in the record: a std::exception that is the second
    // base of the thrown class lies further inside the object. A null or non-C++ record gives
    // null.
    void* CastThrownObject(const Win::EXCEPTION_POINTERS* ep, const std::type_info& wanted)
    {
        const std::type_info* thrown = Win::ThrownType(ep);
        if (thrown == nullptr) return nullptr;
        // Works on a local copy because the matching below rewrites the pointer. The record keeps
        // the address of the whole object.
        void* object = reinterpret_cast<void*>(ep->ExceptionRecord->ExceptionInformation[1]);
        // The runtime's own catch matching: it adjusts the address to the base sub-object.
        if (wanted.__do_catch(thrown, &object, 1)) return object;
        return nullptr;
    }

    // An exception that is not a C++ object gives an empty list.
    std::vector<std::string> GetThrownTypeNames(const Win::EXCEPTION_POINTERS* ep)
    {
        std::vector<const std::type_info*> types;
        Win::CollectTypes(Win::ThrownType(ep), types);
        std::vector<std::string> names;
        for (const std::type_info* t : types) names.push_back(Platform::RawTypeName(*t));
        return names;
    }

    std::string GetThrownTypeName(const Win::EXCEPTION_POINTERS* ep)
    {
        const std::type_info* t = Win::ThrownType(ep);
        return t != nullptr ? Platform::RawTypeName(*t) : std::string();
    }

    // Tries the richest source of text first, and the first match wins: an object that is both an
    // ESS::BaseException and a std::exception reports its FullText. ExceptionCast asserts that ep
    // is not null.
    Utils::ExceptionInfo GetThrownObjectInfo(const Win::EXCEPTION_POINTERS* ep)
    {
        Utils::ExceptionInfo info;
        if (auto* ess = ExceptionCast<ESS::BaseException>(ep))
        {
            info.info = ess->FullText();
            info.typeName = Platform::RawTypeName(typeid(*ess));
        }
        else if (auto* se = ExceptionCast<std::exception>(ep))
        {
            info.info = Utils::LocaleStringToUnicode(se->what());
            // std::exception is polymorphic, so typeid of the reference names the class actually
            // thrown, not std::exception.
            info.typeName = Platform::RawTypeName(typeid(*se));
        }
        else if (auto* ce = ExceptionCast<Win32::_com_error>(ep))
        {
            info.info = ce->ErrorMessage();
            info.typeName = Platform::RawTypeName(typeid(*ce));
        }
        else
        {
            // Something like a thrown int matches none of the casts, so only its type name is
            // known and info stays empty.
            info.typeName = GetThrownTypeName(ep);
        }
        return info;
    }
}

namespace
{
    // Guarded execution (below this module) describes thrown objects and faults as the crash
    // filter does: with the exception records and the code table of this file.
    void DescribeThrownObject(Utils::ExceptionInfo& info)
    {
        // The default constructor takes the exception being handled, so this has to be called from
        // inside a handler.
        Win::CxxExceptionRecord record;
        if (record.Valid())
        {
            // Only two fields are copied, so whatever else the caller put in info survives.
            const Utils::ExceptionInfo thrown = WinExcept::GetThrownObjectInfo(record.Pointers());
            info.typeName = thrown.typeName;
            info.info = thrown.info;
        }
        else if (const std::type_info* t = abi::__cxa_current_exception_type())
        {
            // Without a usable object record the type name can still be reported, and info is left
            // as it was.
            info.typeName = Platform::RawTypeName(*t);
        }
    }

    std::uint32_t FaultCode(int sig, int siCode)
    {
        // No addresses are passed, so here a SIGSEGV always gives the access-violation code, never
        // the stack overflow.
        return Win::SignalExceptionCode(sig, siCode);
    }

    // Returns a value only so that the constant below can call it from its initialiser, which runs
    // the registration without an explicit call.
    bool Install()
    {
        Platform::OsTryCatchDescribers describers;
        describers.thrownObject = &DescribeThrownObject;
        describers.faultCode = &FaultCode;
        describers.codeName = &Win::ExceptionCodeName;
        Platform::SetOsTryCatchDescribers(describers);
        return true;
    }

    const bool g_installed = Install();
}

// Named on the link line of every program that links this module (see its CMakeLists.txt), so
// the descriptions are installed even where nothing else refers to this file.
extern "C" const bool sonorel_winemu_layer_hooks = g_installed;
