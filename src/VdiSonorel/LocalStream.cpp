/*
 * Takes the port out of the bridge before destroying its owner, and refuses requests for a media
 * stream.
 */
#include "VdiSonorel/LocalStream.h"

namespace VdiSonorel
{
    LocalStream::~LocalStream()
    {
        m_params.m_bridge->RemovePort(m_slot);
        m_object.reset();
    }

    PjMediaStream& LocalStream::GetStream()
    {
        ESS::RaiseException<ESS::Exception>(ESS_HERE, L"GetStream is not implemented for special streams", nullptr);
    }
}
