/*
 * Carries bytes over one channel through functions looked up in a library at run time. Open must
 * succeed before Write or Read, which use the function pointers and the handle it sets. Close
 * gives up only the channel and keeps the library, so Open can be called again without loading it.
 */
#include "XrdpChannel.h"

#include <dlfcn.h>

#include <chrono>
#include <thread>

namespace DeskPhone
{
    namespace
    {
        constexpr unsigned c_currentSession = 0xFFFFFFFF;
        // The plug-in's side reads messages of at most this size.
        constexpr std::size_t c_maxWrite = 1600;
        // The session's channel server joins writes that follow each other closely into one
        // channel message, which could then exceed that size: writes keep this distance.
        constexpr auto c_writeGap = std::chrono::milliseconds(30);
    }

    XrdpChannel::~XrdpChannel()
    {
        // The channel goes first because m_close points into the library that is unloaded next.
        Close();
        if (m_lib) ::dlclose(m_lib);
    }

    bool XrdpChannel::Open(const std::string& name, int timeoutMs, std::string& error)
    {
        if (!m_lib)
        {
            m_lib = ::dlopen("libxrdpapi.so.0", RTLD_NOW);
            if (!m_lib) m_lib = ::dlopen("/usr/lib/x86_64-linux-gnu/xrdp/libxrdpapi.so.0", RTLD_NOW);
            if (!m_lib)
            {
                // dlerror describes the latest failure, so the message is about the full path, not
                // the first try.
                error = std::string("cannot load libxrdpapi: ") + ::dlerror();
                return false;
            }
            m_openEx = reinterpret_cast<OpenExFn>(::dlsym(m_lib, "WTSVirtualChannelOpenEx"));
            m_write = reinterpret_cast<WriteFn>(::dlsym(m_lib, "WTSVirtualChannelWrite"));
            m_read = reinterpret_cast<ReadFn>(::dlsym(m_lib, "WTSVirtualChannelRead"));
            m_close = reinterpret_cast<CloseFn>(::dlsym(m_lib, "WTSVirtualChannelClose"));
            if (!m_openEx || !m_write || !m_read || !m_close)
            {
                error = "libxrdpapi lacks a channel function";
                return false;
            }
        }
        // The steady clock keeps the deadline unaffected by changes of the system time. At least
        // one attempt is made, even with a timeout of 0.
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;)
        {
            m_channel = m_openEx(c_currentSession, name.c_str(), 0);
            if (m_channel) return true;
            if (std::chrono::steady_clock::now() >= end)
            {
                error = "cannot open channel " + name;
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
        }
    }

    bool XrdpChannel::Write(const std::uint8_t* data, std::size_t size, std::string& error)
    {
        while (size > 0)
        {
            const unsigned n = static_cast<unsigned>(std::min(size, c_maxWrite));
            // m_lastWrite outlives the call, so the gap also holds between separate Write calls.
            // 4000 bytes taken whole go as 1600, 1600 and 800, with the last write starting at
            // least 60 ms after the first.
            std::this_thread::sleep_until(m_lastWrite + c_writeGap);
            m_lastWrite = std::chrono::steady_clock::now();
            unsigned written = 0;
            // A short write is fine, as the loop goes on from where it ended. A count of 0 would
            // repeat without progress, and one above n could make size wrap around.
            if (!m_write(m_channel, reinterpret_cast<const char*>(data), n, &written) || written == 0 || written > n)
            {
                error = "channel write failed";
                return false;
            }
            data += written;
            size -= written;
        }
        return true;
    }

    bool XrdpChannel::Read(int timeoutMs, std::vector<std::uint8_t>& out, std::string& error)
    {
        out.resize(1600);
        unsigned got = 0;
        // The reported count is checked before the resize below, which would otherwise grow the
        // buffer with bytes that were never read.
        if (!m_read(m_channel, static_cast<unsigned>(timeoutMs), reinterpret_cast<char*>(out.data()),
                    static_cast<unsigned>(out.size()), &got) ||
            got > out.size())
        {
            out.clear();
            error = "channel read failed";
            return false;
        }
        out.resize(got);
        return true;
    }

    void XrdpChannel::Close()
    {
        if (m_channel) m_close(m_channel);
        // Clearing the handle makes a second Close do nothing, as when the destructor follows an
        // explicit one.
        m_channel = nullptr;
    }
}
