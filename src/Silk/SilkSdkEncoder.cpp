// The library's encoding entry points. The encoder itself is not part of this library yet:
// settings are checked and kept (so QueryEncoder reports them), and Encode then reports an
// internal error with no packet, which pjmedia's wrapper logs and treats as a codec failure.
#include "Silk/SKP_Silk_SDK_API.h"

#include <new>

#include "ESS/Assert.h"

namespace
{
    struct SdkEncoder
    {
        SKP_SILK_SDK_EncControlStruct settings;
    };

    bool IsApiRate(SKP_int32 r)
    {
        return r == 8000 || r == 12000 || r == 16000 || r == 24000 || r == 32000 || r == 44100 || r == 48000;
    }

    bool IsInternalRate(SKP_int32 r)
    {
        return r == 8000 || r == 12000 || r == 16000 || r == 24000;
    }
}

extern "C" {

SKP_int SKP_Silk_SDK_Get_Encoder_Size(SKP_int32* encSizeBytes)
{
    ESS_ASSERT(encSizeBytes != nullptr);
    *encSizeBytes = static_cast<SKP_int32>(sizeof(SdkEncoder));
    return SKP_SILK_NO_ERROR;
}

SKP_int SKP_Silk_SDK_InitEncoder(void* encState, SKP_SILK_SDK_EncControlStruct* encStatus)
{
    ESS_ASSERT(encState != nullptr);
    new (encState) SdkEncoder{};
    return SKP_Silk_SDK_QueryEncoder(encState, encStatus);
}

SKP_int SKP_Silk_SDK_QueryEncoder(const void* encState, SKP_SILK_SDK_EncControlStruct* encStatus)
{
    ESS_ASSERT(encState != nullptr && encStatus != nullptr);
    *encStatus = static_cast<const SdkEncoder*>(encState)->settings;
    return SKP_SILK_NO_ERROR;
}

SKP_int SKP_Silk_SDK_Encode(void* encState, const SKP_SILK_SDK_EncControlStruct* encControl,
                            const SKP_int16* samplesIn, SKP_int nSamplesIn, SKP_uint8* outData,
                            SKP_int16* nBytesOut)
{
    ESS_ASSERT(encState != nullptr && encControl != nullptr && nBytesOut != nullptr);
    (void)samplesIn;
    (void)outData;
    SdkEncoder& s = *static_cast<SdkEncoder*>(encState);
    *nBytesOut = 0;
    if (!IsApiRate(encControl->API_sampleRate) || !IsInternalRate(encControl->maxInternalSampleRate))
        return SKP_SILK_ENC_FS_NOT_SUPPORTED;
    if (nSamplesIn < 0 || nSamplesIn % (encControl->API_sampleRate / 100) != 0)
        return SKP_SILK_ENC_INPUT_INVALID_NO_OF_SAMPLES;
    s.settings = *encControl;
    return SKP_SILK_ENC_INTERNAL_ERROR;
}

}
