/*
 * Binds a message to its destination and to the signature that object had when the message was
 * made, and provides the checks made before the call.
 */
#include "iCore/MsgBase.h"

namespace iCore
{
    MsgObjectBase* MsgBase::Checked(MsgObjectBase* pObject)
    {
        ESS_ASSERT(pObject);
        return pObject;
    }

    MsgBase::MsgBase(MsgObjectBase* pObject)
        : m_destination(Checked(pObject)), m_checkSignature(pObject->CurrentSignature())
    {
    }

    MsgBase::~MsgBase() = default;

    void MsgBase::CheckDestination() const
    {
        ESS_ASSERT(!m_destination->getDestroyRequested());
    }

    void MsgBase::CheckSignature() const
    {
        if (m_checkSignature != 0) m_destination->SignatureCheck(m_checkSignature);
    }
}
