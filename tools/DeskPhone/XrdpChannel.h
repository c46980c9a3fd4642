#pragma once

// A static virtual channel of the current remote session, opened through xrdp's channel
// library (libxrdpapi, loaded at run time: it ships no header).

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace DeskPhone
{
    class XrdpChannel
    {
    public:
        XrdpChannel() = default;
        ~XrdpChannel();
        XrdpChannel(const XrdpChannel&) = delete;
        XrdpChannel& operator=(const XrdpChannel&) = delete;

        // Retries while the session's channel server starts; false with the reason in error.
        bool Open(const std::string& name, int timeoutMs, std::string& error);
        // Writes every byte in writes of at most maxWrite bytes.
        bool Write(const std::uint8_t* data, std::size_t size, std::string& error);
        // Waits up to timeoutMs; an empty result is no data. False when the channel failed.
        bool Read(int timeoutMs, std::vector<std::uint8_t>& out, std::string& error);
        void Close();

    private:
        using OpenExFn = void* (*)(unsigned sessionId, const char* name, unsigned flags);
        using WriteFn = int (*)(void* channel, const char* data, unsigned length, unsigned* written);
        using ReadFn = int (*)(void* channel, unsigned timeoutMs, char* data, unsigned size, unsigned* read);
        using CloseFn = int (*)(void* channel);

        void* m_lib = nullptr;
        void* m_channel = nullptr;
        OpenExFn m_openEx = nullptr;
        WriteFn m_write = nullptr;
        ReadFn m_read = nullptr;
        CloseFn m_close = nullptr;
        std::chrono::steady_clock::time_point m_lastWrite;
    };
}
