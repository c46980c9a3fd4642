/*
 * Turns raw settings, in which zero or less means off, into switches and values for the driver,
 * and checks their ranges. It also keeps the function that tells whether calls are active, which
 * has to be installed before NoCalls is used.
 */
#include "PjsAudioDev/PjDrvCtrlProfileImpl.h"

#include <boost/date_time/posix_time/posix_time.hpp>

#include "ESS/Assert.h"

namespace PjsAudioDev
{
    // A feature that is off still gets a usable value: aecMaxDelayMs 0 gives a disabled canceller
    // with 320, and agcMinLevelPerc 0 a disabled gain control with 5.
    PjDrvCtrlProfileImpl::PjDrvCtrlProfileImpl(int aecMaxDelayMs, int agcMinLevelPerc, bool saveToWave,
                                               bool noiseCancellation, bool useWebRtc, unsigned preferredSampleRate,
                                               boost::function<void()> onMicIssue, bool reserved)
        : m_aecEnabled(aecMaxDelayMs > 0),
          m_useWebRtc(useWebRtc),
          m_aecMaxDelayMs(aecMaxDelayMs > 0 ? aecMaxDelayMs : 320),
          m_reserved(reserved),
          m_preferredSampleRate(preferredSampleRate),
          m_agcEnabled(agcMinLevelPerc > 0),
          m_agcMinLevel(agcMinLevelPerc > 0 ? agcMinLevelPerc : 5),
          m_ncEnabled(noiseCancellation),
          m_saveToWave(saveToWave),
          m_onMicIssue(std::move(onMicIssue)),
          m_micLevelNotification(new MicLevelNotification())
    {
        ESS_ASSERT(agcMinLevelPerc <= 100);
        if (m_saveToWave) m_recordStartTime = boost::posix_time::second_clock::local_time();
        ESS_ASSERT(IsValidClockRate(m_preferredSampleRate));
    }

    void PjDrvCtrlProfileImpl::SetNoCalls(boost::function<bool()> fn)
    {
        ESS_ASSERT(fn && !m_noCalls);
        m_noCalls = std::move(fn);
    }

    // The function runs under the caller's profile lock; the mutex is recursive, so it may lock
    // the profile again on the same thread.
    bool PjDrvCtrlProfileImpl::NoCalls() const
    {
        ESS_ASSERT(m_noCalls);
        return m_noCalls();
    }
}
