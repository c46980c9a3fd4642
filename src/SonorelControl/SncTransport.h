#pragma once

// The byte-stream control transport: what the control client owns, the events it implements
// for the transport, and the state record every transport publishes.

#include <string>

#include "CvMeta/CvMetaEnum.h"
#include "Utils/ByteArray.h"
#include "Utils/IBasicInterface.h"
#include "Utils/StringUtils.h"

namespace SonorelControl
{
    CVMETA_SMART_ENUM(TranspState, Disconnected, Connected, FatalError);

    struct TranspStateInfo
    {
        TranspStateInfo() = default;
        explicit TranspStateInfo(TranspState state, const std::wstring& reason = std::wstring(),
                                 const std::wstring& details = std::wstring())
            : m_state(state), m_reason(reason), m_details(details)
        {
        }

        // The state's name, then the reason when there is one that says more than the name.
        // The details are not part of the text.
        std::wstring ToString() const
        {
            std::wstring res = Utils::LocaleStringToUnicode(m_state.ToString());
            if (!m_reason.empty() && m_reason != res) res += L" " + m_reason;
            return res;
        }

        TranspState m_state;
        std::wstring m_reason;
        std::wstring m_details;
    };

    // Owned by its creator through an owning pointer to this interface. The base is virtual
    // because implementations are message objects, which carry it already.
    class ISncTransp : public virtual Utils::IVirtualDestroy
    {
    public:
        virtual void SendData(const Utils::ByteArray& data) = 0;
        virtual TranspStateInfo GetState() const = 0;
        // restart: connect again afterwards, where the transport supports it.
        virtual void Disconnect(bool restart) = 0;
    };

    // Implemented by the transport's owner; the transport does not own it.
    class ISncTranspEvents : public virtual Utils::IVirtualDestroy
    {
    public:
        // The state record changed; read it with ISncTransp::GetState.
        virtual void OnStateChanged() = 0;
        virtual void OnRecvData(const Utils::ByteArray& data) = 0;
    };
}
