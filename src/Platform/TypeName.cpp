/*
 * Turns run-time type information into display names: the Itanium ABI demangler gives the text,
 * and the dynamic class of the type_info object decides on a "class" or "enum" keyword.
 */
#include "Platform/TypeName.h"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>

#include <QRegularExpression>
#include <QString>

namespace Platform
{
    namespace
    {
        std::string Demangle(const char* mangled)
        {
            int status = 0;
            // The demangler allocates its result with malloc, hence std::free as the deleter. A
            // name it cannot demangle is returned as it came.
            std::unique_ptr<char, void (*)(void*)> p(abi::__cxa_demangle(mangled, nullptr, nullptr, &status),
                                                    std::free);
            return (status == 0 && p) ? std::string(p.get()) : std::string(mangled);
        }

        bool IsClassType(const std::type_info& type)
        {
            // Type infos of classes with bases derive from __class_type_info, so this one cast
            // covers them too.
            return dynamic_cast<const abi::__class_type_info*>(&type) != nullptr;
        }

        bool IsEnumType(const std::type_info& type)
        {
            return dynamic_cast<const abi::__enum_type_info*>(&type) != nullptr;
        }
    }

    std::string RawTypeName(const std::type_info& type)
    {
        if (type == typeid(std::string)) return "class std::string";
        if (type == typeid(std::wstring)) return "class std::wstring";
        std::string name = Demangle(type.name());
        if (IsClassType(type)) return "class " + name;
        if (IsEnumType(type)) return "enum " + name;
        return name;
    }

    std::string PrettyTypeName(const std::string& rawName)
    {
        if (rawName == RawTypeName(typeid(std::string))) return "std::string";
        if (rawName == RawTypeName(typeid(std::wstring))) return "std::wstring";
        static const QRegularExpression keyword(QStringLiteral("\\b(class|enum|struct)\\b."));
        static const QRegularExpression ptr64(QStringLiteral(" __ptr64$"));
        QString s = QString::fromStdString(rawName);
        // Order matters: both patterns rely on blanks that the last step removes. "class
        // ESS::Exception" loses "class" plus the one character after it and becomes
        // "ESS::Exception".
        s.remove(keyword);
        s.remove(ptr64);
        s.remove(QChar(' '));
        return s.toStdString();
    }
}
