#pragma once

// Owners of the engine's pjmedia objects: each constructor checks the call that makes its
// object and each destructor releases it.

#include <atomic>
#include <string>
#include <thread>

#include <boost/noncopyable.hpp>
#include <pjlib.h>
#include <pjmedia.h>

#include "PjShared/EndptPool.h"

namespace VdiSonorel
{
    class PjCachingPool : boost::noncopyable
    {
    public:
        PjCachingPool();
        ~PjCachingPool();
        pj_pool_factory* Factory() { return &m_pool.factory; }

    private:
        pj_caching_pool m_pool;
    };

    class PjMediaEndpt : boost::noncopyable
    {
    public:
        // One worker thread, with an I/O queue of the endpoint's own.
        explicit PjMediaEndpt(PjCachingPool& pool);
        ~PjMediaEndpt();
        pjmedia_endpt* Get() const { return m_pEndpt; }

        // How long the worker's poll may sleep: the destructor waits for it to see the stop,
        // and a device switch destroys the endpoint while calls wait for their audio.
        static constexpr long c_pollMs = 10;

    private:
        void Poll();

        pjmedia_endpt* m_pEndpt = nullptr;
        std::atomic<bool> m_quit{false};
        std::thread m_worker;
    };

    // pjmedia's built-in audio codecs plus what the registration hook adds.
    class PjCodecs : boost::noncopyable
    {
    public:
        explicit PjCodecs(PjMediaEndpt& endpt);
    };

    // RTP on the first free even port from 8100, RTCP on the next one, all IPv4 addresses.
    class MediaUdpTransp : boost::noncopyable
    {
    public:
        static constexpr unsigned c_firstPort = 8100;
        static constexpr unsigned c_portLimit = 8300;

        // Raises ESS::Exception "Unable to create udp media transport!" when no port is free.
        // preferredPort (0: none) is tried first, so that a re-created stream keeps its port.
        explicit MediaUdpTransp(PjMediaEndpt& endpt, unsigned preferredPort = 0);
        ~MediaUdpTransp();

        pjmedia_transport* Get() const { return m_pTransp; }
        const pjmedia_transport_info& Info() const { return m_info; }
        const std::string& Text() const { return m_text; }

    private:
        pjmedia_transport* m_pTransp = nullptr;
        pjmedia_transport_info m_info;
        std::string m_text;
    };

    // Stream parameters derived from two SDP texts; raises ESS::Exception when they do not parse
    // or no stream follows from them.
    class PjStreamInfo : boost::noncopyable
    {
    public:
        PjStreamInfo(pjmedia_endpt* endpt, const std::string& localSdp, const std::string& remoteSdp);
        const pjmedia_stream_info& Get() const { return m_info; }

    private:
        PjShared::EndptPool m_pool;
        pjmedia_stream_info m_info;
    };

    // One line describing a stream's parameters.
    std::string StreamInfoText(const pjmedia_stream_info& info);

    // The stream sends and receives through an RtpLatchTransport over the call's UDP transport,
    // so that only the peer of the remote SDP has the call's audio.
    class PjMediaStream : boost::noncopyable
    {
    public:
        PjMediaStream(PjMediaEndpt& endpt, MediaUdpTransp& transp, const PjStreamInfo& info);
        ~PjMediaStream();

        void Start();
        pjmedia_port* GetPort() const;
        pjmedia_stream* Get() const { return m_pStream; }

    private:
        pjmedia_transport* m_pLatch = nullptr;
        pjmedia_stream* m_pStream = nullptr;
        pjmedia_endpt* m_endpt;
        PjShared::EndptPool m_pool;
    };
}
