/*
 * Turns errno values into wide text and exceptions, closes descriptors with a logged failure, and
 * implements the two buffer holders. ThrowLastError and CloseHandleLogged both save errno first
 * and then get their wording from GetErrorText.
 */
#include "WinEmu/Win32Utils.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include <fmt/format.h>
#include <fmt/xchar.h>

#include "ESS/Assert.h"
#include "Utils/StringUtils.h"

namespace
{
    // GNU strerror_r returns the text (maybe not in buf); XSI returns an int. Handle both.
    [[maybe_unused]] const char* StrErrorResult(int rc, const char* buf) { return rc == 0 ? buf : nullptr; }
    // The return type of the platform's strerror_r selects the overload at compile time; the other
    // one stays unused.
    [[maybe_unused]] const char* StrErrorResult(const char* p, const char*) { return p; }
}

namespace Win32
{
    std::wstring GetErrorText(int errorCode)
    {
        char buf[256] = {};
        const char* text = StrErrorResult(::strerror_r(errorCode, buf, sizeof(buf)), buf);
        if (text == nullptr) return std::wstring();
        // glibc answers "Unknown error <n>" for codes it has no text for: that is "no message".
        if (std::strncmp(text, "Unknown error", 13) == 0) return std::wstring();
        // The text is in the locale's encoding, so it is converted before it joins wide messages.
        return Utils::LocaleStringToUnicode(text);
    }

    void ThrowLastError(const std::wstring& name)
    {
        const int code = errno;   // first, before anything can change it
        std::wstring msg = L"Win LastError";
        if (!name.empty()) msg += L" for '" + name + L"'";
        msg += L": ";
        msg += GetErrorText(code);
        ESS_THROW_MSG(ESS::Exception, msg);
    }

    bool CloseHandleLogged(Handle h, const std::wstring& ownerName)
    {
        if (::close(h) == 0) return true;
        // Saved before the formatting below, which may change errno.
        const int code = errno;
        if (code == EINTR) return true;
        // Conversion and formatting can throw; swallowing that keeps a failed log line from
        // escaping to callers that are cleaning up.
        try
        {
            // The cast prints the descriptor as unsigned hex: 26 shows as 0x1a and -1 as
            // 0xffffffff.
            const std::string line = fmt::format("CloseHandle() in '{}' failed for h {:#x}: {}",
                                                 Utils::UnicodeToUtf8(ownerName), static_cast<unsigned>(h),
                                                 Utils::UnicodeToUtf8(GetErrorText(code)));
            std::fprintf(stderr, "%s\n", line.c_str());
        }
        catch (...)
        {
        }
        return false;
    }

    ApiStrInOut::ApiStrInOut(std::size_t capacity) : m_buffer(capacity, L'\0') {}

    std::wstring ApiStrInOut::GetResult() const
    {
        // A length equal to the capacity is valid, since the text is cut by length and needs no
        // terminator. An unset length of 0 gives an empty text.
        if (m_length > m_buffer.size()) ESS_THROW_MSG(ESS::Exception, L"ApiStrInOut bad output string size");
        return std::wstring(m_buffer.data(), m_length);
    }

    RaiiMalloc::RaiiMalloc(std::size_t size) : m_p(std::malloc(size)), m_size(size)
    {
        if (m_p == nullptr)
            ESS_THROW_MSG(ESS::Exception, fmt::format(L"Failed malloc() for {} bytes", size));
    }

    RaiiMalloc::~RaiiMalloc() { std::free(m_p); }
}
