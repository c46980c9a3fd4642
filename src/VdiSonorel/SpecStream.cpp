/*
 * Takes a special stream out of the bridge before releasing its object, and refuses access to a
 * PjMediaStream.
 */
#include "VdiSonorel/SpecStream.h"

namespace VdiSonorel
{
    SpecStream::~SpecStream()
    {
        m_params.m_bridge->RemovePort(m_slot);
        m_object.reset();
    }

    PjMediaStream& SpecStream::GetStream()
    {
        ESS::RaiseException<ESS::Exception>(ESS_HERE, L"GetStream is not implemented for special streams", nullptr);
    }
}
