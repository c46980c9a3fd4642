/*
 * Adapts the callback-style receiver to an object that collects keys as text. The constructor
 * picks the grid and prepares the receiver; AddSample then feeds it one sample at a time. When a
 * sample completes a block that confirms a key, the receiver calls OnDetectFwd before AddSample
 * returns, and OnDetect appends the key to the text that PopDetected hands out.
 */
#include "CvDsp/DtmfDetector.h"

#include "CvDsp/DtmfReceiver.h"
#include "ESS/Assert.h"
#include "Utils/GlobalMutex.h"

namespace CvDsp
{
    struct DtmfDetector::DtmfState : dtmf_rx_state_t
    {
    };

    namespace
    {
        DtmfFreqTable GridTable(bool special)
        {
            if (special) return {{2301, 2467, 2643, 2891}, {1721, 1817, 2047, 2154}};
            return {{1209, 1336, 1477, 1633}, {697, 770, 852, 941}};
        }

        class GlobalLock
        {
        public:
            GlobalLock() { Utils::LockGlobalMutex(); }
            ~GlobalLock() { Utils::UnlockGlobalMutex(); }
            GlobalLock(const GlobalLock&) = delete;
            GlobalLock& operator=(const GlobalLock&) = delete;
        };
    }

    DtmfDetector::DtmfDetector(const DtmfDetectorProfile& profile)
        : m_state(std::make_unique<DtmfState>()), m_profile(profile)
    {
        // Must precede dtmf_rx_init, which checks the table and computes the filter coefficients
        // from it.
        m_state->table = GridTable(m_profile.special);
        // Set-ups made on several threads at once follow one another.
        GlobalLock lock;
        // The receiver keeps this pointer for its callback, so the detector must stay at one
        // address.
        dtmf_rx_init(m_state.get(), &DtmfDetector::OnDetectFwd, this, static_cast<int>(m_profile.sampleRate));
        // Comes after the initialisation, which would overwrite these limits with its defaults.
        dtmf_rx_configure(m_state.get(), m_profile.twist, m_profile.reverseTwist, m_profile.threshold);
    }

    DtmfDetector::~DtmfDetector() = default;

    const dtmf_rx_state_t& DtmfDetector::State() const
    {
        return *m_state;
    }

    void DtmfDetector::AddSample(std::int16_t sample)
    {
        dtmf_rx(m_state.get(), &sample, 1);
    }

    const std::string& DtmfDetector::PopDetected()
    {
        if (m_detected.empty()) return m_detected;
        // The copy keeps the returned text intact while m_detected is cleared and collects new
        // keys.
        m_lastPopped = m_detected;
        m_detected.clear();
        return m_lastPopped;
    }

    void DtmfDetector::OnDetectFwd(void* self, const char* keys, int len)
    {
        static_cast<DtmfDetector*>(self)->OnDetect(keys, len);
    }

    void DtmfDetector::OnDetect(const char* keys, int len)
    {
        ESS_ASSERT(len > 0);
        const std::size_t off = m_detected.size();
        m_detected.append(keys, static_cast<std::size_t>(len));
        ESS_ASSERT(std::string::npos == m_detected.find_first_not_of(PossibleSymbols(), off));
    }
}
