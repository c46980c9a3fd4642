#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace CvDsp
{
    struct dtmf_rx_state_t;

    struct DtmfDetectorProfile
    {
        int twist;              // dB the column tone may be weaker than the row tone
        int reverseTwist;       // dB the column tone may be stronger than the row tone
        int threshold;          // dB, the least level of each tone
        bool special;           // the special grid instead of the standard keypad grid
        unsigned int sampleRate;
    };

    // Finds DTMF keys in one continuous stream of 16-bit mono samples of one grid and keeps
    // them until taken.
    class DtmfDetector
    {
    public:
        explicit DtmfDetector(const DtmfDetectorProfile& profile);
        ~DtmfDetector();

        DtmfDetector(const DtmfDetector&) = delete;
        DtmfDetector& operator=(const DtmfDetector&) = delete;

        // A key accepted by this sample is already in PopDetected when this returns.
        void AddSample(std::int16_t sample);
        // The keys found since the last call; valid until the next call.
        const std::string& PopDetected();

        static std::string PossibleSymbols() { return "0123456789*#ABCD"; }

        struct DtmfState;
        // The receiver, for inspection.
        const dtmf_rx_state_t& State() const;

    private:
        void OnDetect(const char* keys, int len);
        static void OnDetectFwd(void* self, const char* keys, int len);

        std::unique_ptr<DtmfState> m_state;
        DtmfDetectorProfile m_profile;
        std::string m_detected;
        std::string m_lastPopped;
    };
}
