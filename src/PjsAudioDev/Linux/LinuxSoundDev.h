#pragma once

// The system sound factory that the engine's audio driver wraps: a pjmedia audio device
// factory over PulseAudio (one playback device per sink, one capture device per source,
// named by their descriptions, the server's defaults first) or, without a server, over ALSA's
// name hints. Each stream has one worker thread that calls both callbacks; the thread ends
// when a callback returns an error status.

#include <memory>

#include <pjmedia-audiodev/audiodev_imp.h>

extern "C" pjmedia_aud_dev_factory* pjmedia_linux_snd_factory(pj_pool_factory* pf);

namespace PjsAudioDev
{
    namespace Linux
    {
        class ISoundBackend;
        using SoundBackendMaker = std::unique_ptr<ISoundBackend> (*)();

        // The same factory over the sound system `make` gives at each enumeration (tests: a
        // scripted one); pjmedia_linux_snd_factory is this over PulseAudio, else ALSA.
        pjmedia_aud_dev_factory* CreateSoundDevFactory(pj_pool_factory* pf, SoundBackendMaker make);
    }
}
