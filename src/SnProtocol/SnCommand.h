#pragma once

// Command ids, context ids and the command list: the numbering of the record types that
// one side of the control protocol may send. A packet names its record only by that number.

#include <cstdint>
#include <string>
#include <vector>

#include <boost/function.hpp>
#include <boost/noncopyable.hpp>
#include <boost/shared_ptr.hpp>

#include "CvMeta/CvMetaMsgpackSerializer.h"
#include "CvMeta/CvMetaObject.h"
#include "ESS/Assert.h"
#include "Platform/TypeName.h"
#include "Utils/ByteArray.h"

namespace SnProtocol
{
    using ObjectBase = CvMeta::ObjectBaseCached<CvMeta::DefaultMetaCache>;
    using ObjectPtr = boost::shared_ptr<ObjectBase>;

    // Position of a record type in the sender's command list; negative means "none".
    class CommandId
    {
    public:
        explicit CommandId(std::int32_t value = -1) : m_value(value) {}

        std::int32_t Value() const { return m_value; }
        bool IsBad() const { return m_value < 0; }

        bool operator==(const CommandId& other) const = default;

    private:
        std::int32_t m_value;
    };

    // Id of a dispatch context; 0 is the default context.
    class ContextId
    {
    public:
        explicit ContextId(std::int32_t value = 0) : m_value(value) {}

        std::int32_t Value() const { return m_value; }
        bool IsDefault() const { return m_value == 0; }

        bool operator==(const ContextId& other) const = default;

    private:
        std::int32_t m_value;
    };

    // The name that keys a record type in a command list (run-time type information); made
    // once per type, since every send and every typed lookup asks for it.
    template <class T>
    const std::string& RecordTypeName()
    {
        static const std::string name = Platform::RawTypeNameOf<T>();
        return name;
    }

    class CommandList : boost::noncopyable
    {
    public:
        using CreateFn = boost::function<ObjectPtr(const Utils::ByteArray&)>;

        struct Info
        {
            Info(const std::string& name, const CreateFn& createFn, bool silent)
                : m_name(name), m_createFn(createFn), m_silent(silent)
            {
                ESS_ASSERT(m_createFn);
            }

            std::string m_name;
            CreateFn m_createFn;
            bool m_silent;
        };

        explicit CommandList(bool isRequestList) : m_isRequestList(isRequestList) {}
        virtual ~CommandList() = default;

        // Appends T; its command id is the list's size before the call.
        template <class T>
        void Add(bool silent)
        {
            const std::string name = RecordTypeName<T>();
            ESS_ASSERT(TypeToCommand(name).IsBad());
            CreateFn fn = [](const Utils::ByteArray& payload) -> ObjectPtr {
                return CvMeta::CvMetaMsgpackSerializer::Deserialize<T>(payload);
            };
            m_types.emplace_back(name, fn, silent);
        }

        // The position of the entry with that type name, or -1.
        CommandId TypeToCommand(const std::string& name) const;

        // Decodes a payload into a new record of entry i; raises what the decoder raises.
        ObjectPtr Create(CommandId i, const Utils::ByteArray& payload) const;

        bool IsRequestList() const { return m_isRequestList; }
        std::int32_t Size() const { return static_cast<std::int32_t>(m_types.size()); }
        bool IsValid(CommandId i) const { return !i.IsBad() && i.Value() < Size(); }
        const std::string& TypeName(CommandId i) const { return Entry(i).m_name; }
        bool IsSilent(CommandId i) const { return Entry(i).m_silent; }

    private:
        const Info& Entry(CommandId i) const;

        bool m_isRequestList;
        std::vector<Info> m_types;
    };
}
