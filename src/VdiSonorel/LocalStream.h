#pragma once

// A stream entry for a player or a DTMF detector: no RTP behind it, only a port that joins
// the conference bridge for the object's whole life.

#include <memory>

#include <boost/noncopyable.hpp>

#include "ESS/Assert.h"
#include "PjShared/PjPortConnectionRule.h"
#include "Utils/IBasicInterface.h"
#include "VdiSonorel/Streams.h"

namespace VdiSonorel
{
    class LocalStream : public IStream, boost::noncopyable
    {
    public:
        // T has Port() giving its PjShared::PjMediaPort.
        template <class T>
        LocalStream(const StreamBasicParams& params, std::unique_ptr<T> p, PjShared::PjPortConnectionRule rule)
            : m_params(params)
        {
            ESS_ASSERT(p);
            m_slot = m_params.m_bridge->AddPort(p->Port().Port(), rule);
            m_object = std::move(p);
        }
        // Out of the bridge before the object goes.
        ~LocalStream() override;

        const std::string& Name() const override { return m_params.m_name; }
        PjMediaStream& GetStream() override;

        // The owned object as T, or null when it is something else.
        template <class T>
        T* Object() const
        {
            return dynamic_cast<T*>(m_object.get());
        }
        int Slot() const { return m_slot; }

    private:
        StreamBasicParams m_params;
        std::unique_ptr<Utils::IVirtualDestroy> m_object;
        int m_slot = -1;
    };
}
