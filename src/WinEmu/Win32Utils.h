#pragma once

// On Linux: failed system calls as exceptions, logged closing of descriptors, and
// the two buffer wrappers for calls that fill caller-supplied memory.
//
// The Windows "last error" is errno here, its text comes from strerror_r, and a Windows
// HANDLE is a file descriptor (an int, -1 when none).

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace Win32
{
    // A file descriptor stands in for a Windows handle.
    using Handle = int;
    inline constexpr Handle c_invalidHandle = -1;

    // The system's text for an error code (errno value), from strerror_r. Unlike
    // FormatMessageW the text has no trailing line break. Empty when the system has no text.
    std::wstring GetErrorText(int errorCode);

    // Raises an ESS::Exception for the calling thread's last error (errno):
    // "Win LastError", then " for '<name>'" when the name is not empty, then ": " and the
    // error text. errno is read before anything else, so call it right after the failing call.
    [[noreturn]] void ThrowLastError(const std::wstring& name = std::wstring());

    // close(); on failure writes "CloseHandle() in '<owner>' failed for h <0x..>: <text>" to the
    // debug log (standard error until the debug log exists) and returns false.
    // Never throws. EINTR counts as closed (on Linux the descriptor is gone after EINTR).
    bool CloseHandleLogged(Handle h, const std::wstring& ownerName);

    // A wide buffer handed to a call that writes a text and reports its length in characters.
    class ApiStrInOut
    {
    public:
        explicit ApiStrInOut(std::size_t capacity = 1024);

        wchar_t* Buffer() { return m_buffer.data(); }
        std::size_t Capacity() const { return m_buffer.size(); }
        // The length the call reported, in characters; the call writes it here.
        std::uint32_t& Length() { return m_length; }

        // The text cut at the reported length; a length beyond the buffer raises
        // ESS::Exception "ApiStrInOut bad output string size".
        std::wstring GetResult() const;

    private:
        std::vector<wchar_t> m_buffer;
        std::uint32_t m_length = 0;
    };

    // A block from malloc, freed with free when the holder goes.
    class RaiiMalloc
    {
    public:
        // malloc; null raises ESS::Exception "Failed malloc() for <size> bytes".
        explicit RaiiMalloc(std::size_t size);
        ~RaiiMalloc();
        RaiiMalloc(const RaiiMalloc&) = delete;
        RaiiMalloc& operator=(const RaiiMalloc&) = delete;

        void* Get() const { return m_p; }
        template <class T> T* As() const { return static_cast<T*>(m_p); }
        std::size_t Size() const { return m_size; }

    private:
        void* m_p;
        std::size_t m_size;
    };
}
