// CallPeer: the far end of a measured call (see PeerSession.h); exit 0 after a call that
// ended by time or by SIGTERM/SIGINT with its files written, 1 on a failure, 2 on bad options.

#include <csignal>
#include <cstdio>
#include <iostream>

#include <sys/signalfd.h>
#include <unistd.h>

#include "CallPeer/PeerError.h"
#include "CallPeer/PeerOptions.h"
#include "CallPeer/PeerSession.h"
#include "CallPeer/PjEnvironment.h"

namespace
{
    std::string Narrow(const std::wstring& w)
    {
        std::string s;
        for (wchar_t c : w) s.push_back(c < 0x80 ? static_cast<char>(c) : '?');
        return s;
    }

    // The stop signals arrive as a readable descriptor in the session's poll loop, so the
    // call ends between two steps and its files are still written.
    int StopSignalFd()
    {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGTERM);
        sigaddset(&set, SIGINT);
        if (::sigprocmask(SIG_BLOCK, &set, nullptr) != 0) return -1;
        return ::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
    }
}

int main(int argc, char** argv)
{
    const int stopFd = StopSignalFd();
    CallPeer::PeerOptions options;
    try
    {
        options = CallPeer::PeerOptions::Parse(std::vector<std::string>(argv + 1, argv + argc));
    }
    catch (const CallPeer::PeerError& e)
    {
        std::cerr << "CallPeer: " << Narrow(e.Message()) << "\n" << CallPeer::PeerOptions::Usage() << std::endl;
        return 2;
    }
    if (stopFd < 0)
    {
        std::cerr << "CallPeer: cannot watch SIGTERM" << std::endl;
        return 1;
    }
    try
    {
        CallPeer::PjEnvironment env;
        CallPeer::PeerSession session(env, options);
        std::cout << "CallPeer: listening on 127.0.0.1:" << options.m_port << std::endl;
        session.Run(stopFd);
        const CallPeer::PeerReport& r = session.Finish();
        std::cout << "CallPeer: " << r.m_packetsReceived << " packets in, " << r.m_packetsSent << " out, "
                  << r.m_lost << " lost, digits '" << r.m_rfc2833Digits << "', ended by " << r.m_endedBy << std::endl;
    }
    catch (const ESS::Exception& e)
    {
        std::cerr << "CallPeer: " << Narrow(e.Message()) << std::endl;
        ::close(stopFd);
        return 1;
    }
    ::close(stopFd);
    return 0;
}
