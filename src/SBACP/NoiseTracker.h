#pragma once

#include "SBACP/SbacpDefs.h"

namespace SBACP
{
    // Stationary background level per subband of one channel.
    class C_NoiseTracker
    {
    public:
        static constexpr int c_Bands = 40;

        void Init(int K, float P0, float Pmax, float Pmin);
        void Reset();
        void SetFreeze(Byte flag) { freeze = flag; }
        void Update(const SubbandSpectrum& spectrum);

        // State; the owner reads P, M and N directly.
        float P0 = 0, Pmax = 0, Pmin = 0;
        float S1[c_Bands] = {};
        float a1Up = 0, a1Down = 0;
        float S2[c_Bands] = {};
        float a2Down = 0, a2Up = 0;
        int Q[c_Bands] = {};
        float S3[c_Bands] = {};
        float a3 = 0;
        float N[c_Bands] = {};
        int T[c_Bands] = {};
        int K = 0;
        float aN = 0;
        float P[c_NumSubbands] = {};
        float M[c_NumSubbands] = {};
        float G = 0;
        int g = 0;
        Byte freeze = 0;
    };
}
