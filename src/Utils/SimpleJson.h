#pragma once

// The small JSON object builder (the engine's ClientInfo): members kept in the order added.

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "ESS/Exceptions.h"
#include "Utils/IBasicInterface.h"

namespace Utils
{
    class JsonError : public ESS::Exception
    {
    public:
        using ESS::Exception::Exception;
    };

    class JsonData : public IBasicInterface {};

    class JsonObjectImpl
    {
    public:
        using Value = nlohmann::ordered_json;

        JsonObjectImpl() : m_object(Value::object()) {}
        virtual ~JsonObjectImpl() = default;

        // A value that is not an object raises JsonError "Not an object.".
        virtual void CheckType(const Value& value) const;

        void Add(const std::wstring& name, const std::wstring& value);
        void Add(const std::wstring& name, std::int64_t value);
        const Value& Object() const { return m_object; }

    protected:
        Value m_object;
    };

    class JsonObject : public JsonObjectImpl, public JsonData
    {
    public:
        using JsonObjectImpl::CheckType;
    };
}
