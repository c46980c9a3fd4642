/*
 * Holds the parts of the result types that do not depend on the error type: the exception's
 * constructor and the building of message texts. ErrorText describes the error itself, and
 * FailureText puts the failing caller's context in front of that text.
 */
#include "Utils/Result.h"

#include "Platform/TextCodec.h"
#include "Platform/TypeName.h"

namespace Utils
{
    ResultException::ResultException(const std::wstring& message, const ESS::CppLocation& location,
                                     ResultBase::ErrorPtr error, std::unique_ptr<ESS::IExtraInfo> extra)
        : ESS::Exception(message, location, std::move(extra)), m_error(std::move(error))
    {
    }

    namespace ResultImpl
    {
        std::wstring TypeName(const std::type_info& type)
        {
            return Platform::LocaleStringToUnicode(Platform::RawTypeName(type));
        }

        std::wstring Widen(const std::string& text)
        {
            return Platform::LocaleStringToUnicode(text);
        }

        std::wstring ErrorText(const std::wstring& typeName, const std::wstring& valueText,
                               const std::wstring& context, const ESS::CppLocation& location,
                               const std::wstring& stackTrace)
        {
            // Type "E", value "5" and context "open", with no location or trace, give "UResult<E>:
            // 5 'open'".
            std::wstring text = L"UResult<" + typeName + L">: " + valueText;
            if (!context.empty()) text += L" '" + context + L"'";
            // A null file means no location was given, so that part is left out.
            if (location.file != nullptr) text += L" @ " + location.ToWString();
            if (!stackTrace.empty()) text += L"\n*Stack trace*\n" + stackTrace;
            return text;
        }

        std::wstring FailureText(const std::wstring& context, const std::wstring& errorText)
        {
            // Context "load" gives "Failed result 'load'", then the error text on the next line.
            std::wstring text = L"Failed result";
            if (!context.empty()) text += L" '" + context + L"'";
            return text + L"\n" + errorText;
        }
    }
}
