/*
 * Turns a source text into the text to show, through one replaceable process-wide translator or,
 * without one, by plain count substitution. Lookup and replacement share a mutex, so the
 * translator cannot be swapped during a call.
 */
#include "Utils/Translate.h"

#include <mutex>

#include "Utils/StringUtils.h"

namespace
{
    std::mutex& TrMutex()
    {
        static std::mutex m;
        return m;
    }

    Utils::Translator& TrFunc()
    {
        static Utils::Translator t;
        return t;
    }

    // The search resumes after the inserted text, so a replacement is never scanned again. An
    // empty `what` would match forever.
    void ReplaceAll(std::wstring& s, const std::wstring& what, const std::wstring& with)
    {
        for (std::size_t pos = s.find(what); pos != std::wstring::npos; pos = s.find(what, pos + with.size()))
            s.replace(pos, what.size(), with);
    }
}

namespace Utils
{
    std::wstring Translate(const char* context, const char* source, const char* disambiguation, int n)
    {
        std::lock_guard<std::mutex> lock(TrMutex());
        // Called with the non-recursive mutex held: a translator must not call Translate or
        // SetTranslator itself.
        if (TrFunc()) return TrFunc()(context, source, disambiguation, n);
        std::wstring text = Utf8ToUnicode(source != nullptr ? source : "");
        if (n != -1)
        {
            const std::wstring count = std::to_wstring(n);
            // "%Ln" does not contain "%n", so this pass leaves it for the next: with 3, "%n of
            // %Ln" becomes "3 of %Ln", then "3 of 3".
            ReplaceAll(text, L"%n", count);
            ReplaceAll(text, L"%Ln", count);
        }
        return text;
    }

    Translator SetTranslator(Translator t)
    {
        std::lock_guard<std::mutex> lock(TrMutex());
        Translator prev = std::move(TrFunc());
        TrFunc() = std::move(t);
        return prev;
    }
}
