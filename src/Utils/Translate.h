#pragma once

// The translation hook for user-visible texts.

#include <functional>
#include <string>

namespace Utils
{
    // A translator: (context, source, disambiguation, count) -> text. Arguments may be null.
    using Translator = std::function<std::wstring(const char* context, const char* source,
                                                  const char* disambiguation, int n)>;

    // Under a process-wide mutex: the installed translator's answer; otherwise the source text
    // from UTF-8 to wide text and, when n is not -1, every "%n" and then every "%Ln" replaced by
    // n in decimal. A null source gives the empty text.
    std::wstring Translate(const char* context, const char* source, const char* disambiguation, int n);

    // Installs (or, with an empty function, removes) the translator; returns the previous one.
    // No component of the system installs one.
    Translator SetTranslator(Translator t);
}
