#pragma once

// A private PulseAudio daemon for sound tests: null sink "spk" (described "NullSpeaker") and
// null source "mic" ("NullMic") as defaults, reached on a unix socket in its own temporary
// folder. Environment for clients: PULSE_SERVER (libpulse) and ALSA_CONFIG_PATH with the
// "pulse" PCM as ALSA's default (ALSA's pulse plugin). Stopped by its pid.

#include <boost/filesystem.hpp>
#include <string>
#include <sys/types.h>
#include <vector>

namespace TestSupport
{
    class PulseDaemon
    {
    public:
        // extraScript: more lines of the daemon's start script (e.g. "load-module ...").
        explicit PulseDaemon(const std::vector<std::string>& extraScript = {});
        ~PulseDaemon();
        PulseDaemon(const PulseDaemon&) = delete;
        PulseDaemon& operator=(const PulseDaemon&) = delete;

        // Empty when the daemon runs, else why it could not start (tests then skip).
        const std::string& SkipReason() const { return m_skipReason; }
        bool Running() const { return m_pid > 0; }

        // "unix:<folder>/native": the value for PULSE_SERVER.
        std::string Server() const;
        // Sets PULSE_SERVER and ALSA_CONFIG_PATH in this process's environment (the previous
        // values come back when the daemon object goes away).
        void ExportEnvironment();
        // Runs pactl against this daemon; returns its standard output, empty on failure.
        std::string Pactl(const std::vector<std::string>& args) const;
        const boost::filesystem::path& Folder() const { return m_dir; }
        pid_t Pid() const { return m_pid; }

    private:
        void RestoreEnvironment();

        boost::filesystem::path m_dir;
        pid_t m_pid = -1;
        std::string m_skipReason;
        bool m_exported = false;
        std::vector<std::pair<std::string, std::string>> m_savedEnv;   // name, value ("\x01" = unset)
    };
}
