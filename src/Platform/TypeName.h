#pragma once

#include <string>
#include <typeinfo>

namespace Platform
{
    // The run-time name of a type in the compiler-neutral form the system shows:
    // class types with the keyword ("class ESS::Exception"), built-in types by their C++ names.
    std::string RawTypeName(const std::type_info& type);

    // Drops the keywords class, enum and struct and all blanks; the standard strings read
    // "std::string" and "std::wstring".
    std::string PrettyTypeName(const std::string& rawName);

    template <class T>
    std::string RawTypeNameOf()
    {
        return RawTypeName(typeid(T));
    }
}
