#pragma once

// COM on Linux: there is no COM run time, so the apartment state of each thread is kept
// here, with the results and errors the COM users of the system expect. A failed COM call
// is a Win32::COMError, caught as Win32::_com_error for its result code.

#include <cstdint>
#include <string>
#include <variant>

#include "ESS/CppLocation.h"
#include "Platform/ThreadId.h"
#include "Utils/IBasicInterface.h"

namespace Win32
{
    // Stands for COM's result code; the values are the Windows ones.
    using HRESULT = std::int32_t;

    inline constexpr HRESULT c_sOk = 0;
    inline constexpr HRESULT c_sFalse = 1;
    inline constexpr HRESULT c_eFail = static_cast<HRESULT>(0x80004005u);
    inline constexpr HRESULT c_eInvalidArg = static_cast<HRESULT>(0x80070057u);
    inline constexpr HRESULT c_coENotSupported = static_cast<HRESULT>(0x80004021u);
    inline constexpr HRESULT c_rpcEChangedMode = static_cast<HRESULT>(0x80010106u);

    // Apartment models of CoInitializeEx.
    inline constexpr std::uint32_t c_coinitMultithreaded = 0x0;
    inline constexpr std::uint32_t c_coinitApartmentThreaded = 0x2;

    // Joins the calling thread to an apartment: S_OK for the first call, S_FALSE for a
    // further call with the same model, RPC_E_CHANGED_MODE when the thread is already in
    // an apartment of the other model, E_INVALIDARG for an unknown model.
    HRESULT CoInitializeEx(std::uint32_t model);
    // Balances one successful CoInitializeEx of the calling thread; the last one leaves the apartment.
    void CoUninitialize();

    // The COM error: a result code and its message text; stands for the compiler support
    // library's COM error class.
    class _com_error
    {
    public:
        explicit _com_error(HRESULT hr) : m_hr(hr) {}
        virtual ~_com_error() = default;
        _com_error(const _com_error&) = default;
        _com_error& operator=(const _com_error&) = default;

        HRESULT Error() const { return m_hr; }
        // The system text for the code, "IDispatch error #n" for the dispatch range
        // 0x80040201..0x8004FFFF, otherwise "Unknown error 0x<code>".
        std::wstring ErrorMessage() const;

    private:
        HRESULT m_hr;
    };

    // A failed COM call of ours, with the place in the source where it failed.
    class COMError : public _com_error
    {
    public:
        COMError(HRESULT hr, const ESS::CppLocation& location) : _com_error(hr), m_location(location) {}

        const ESS::CppLocation& Location() const { return m_location; }

        // "COM error 0x<8 hex digits> - \"<description>\"", then " at <location>" for a COMError.
        static std::wstring ToString(const _com_error& e);

    private:
        ESS::CppLocation m_location;
    };

    // Joins the calling thread to the multithreaded apartment for the guard's life and
    // leaves it again on the same thread.
    // Stands for CoInitializeEx/CoUninitialize: a per-thread apartment flag, no COM run time.
    class SafeCOM : public Utils::IVirtualDestroy
    {
    public:
        explicit SafeCOM(bool uninitOnDestroy);
        ~SafeCOM() override;
        SafeCOM(const SafeCOM&) = delete;
        SafeCOM& operator=(const SafeCOM&) = delete;

        // Fatal when called on another thread than the one that built the guard.
        void AssertThreadContext() const;

    private:
        bool m_ownsInit;
        Platform::ThreadId m_initThreadId;
    };

    // Stands for a COM class identifier, in its 16-byte layout.
    struct CLSID
    {
        std::uint32_t Data1 = 0;
        std::uint16_t Data2 = 0;
        std::uint16_t Data3 = 0;
        std::uint8_t Data4[8] = {};
    };

    // "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" in upper-case hexadecimal.
    std::wstring StringFromCLSID(const CLSID& id);

    // Property value kinds.
    using VARTYPE = std::uint16_t;
    inline constexpr VARTYPE VT_EMPTY = 0;
    inline constexpr VARTYPE VT_NULL = 1;
    inline constexpr VARTYPE VT_I4 = 3;
    inline constexpr VARTYPE VT_BSTR = 8;
    inline constexpr VARTYPE VT_LPSTR = 30;
    inline constexpr VARTYPE VT_LPWSTR = 31;
    inline constexpr VARTYPE VT_CLSID = 72;

    // A property value: its kind and the data it owns, so no clearing call is needed. The
    // texts of VT_BSTR and VT_LPWSTR are wide, VT_LPSTR is narrow in the locale's encoding,
    // VT_CLSID holds the identifier. A kind whose data is missing reads as empty.
    // Stands for the property-store value: a tagged value without COM allocation.
    struct PROPVARIANT
    {
        VARTYPE vt = VT_EMPTY;
        std::variant<std::monostate, std::wstring, std::string, CLSID> value;
    };

    // The value as text for the kinds above; every other kind gives the empty text.
    std::wstring PropVariantText(const PROPVARIANT& pv);
}

#define WIN32_THROW_COM_ERROR(hr) throw ::Win32::COMError((hr), ESS_HERE)
