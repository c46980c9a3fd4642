#include "SnProtocol/SnCommand.h"

namespace SnProtocol
{
    CommandId CommandList::TypeToCommand(const std::string& name) const
    {
        for (std::size_t i = 0; i < m_types.size(); ++i)
            if (m_types[i].m_name == name) return CommandId(static_cast<std::int32_t>(i));
        return CommandId(-1);
    }

    ObjectPtr CommandList::Create(CommandId i, const Utils::ByteArray& payload) const
    {
        return Entry(i).m_createFn(payload);
    }

    const CommandList::Info& CommandList::Entry(CommandId i) const
    {
        if (!IsValid(i)) ESS_HALT("Utils::ValidateIndex(m_types, i)");
        return m_types[static_cast<std::size_t>(i.Value())];
    }
}
