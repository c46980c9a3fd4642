// The media side's choice of sound devices: a microphone alone is refused (no driver, no
// streams), a driver is made once per media side, and a system without a microphone is
// told on the console.

#include <gtest/gtest.h>

#include "MediaFixture.h"
#include "PjShared/LogLines.h"
#include "PjsAudioDev/Linux/LinuxSoundDev.h"
#include "Support/EssDeath.h"

using namespace VdiSonorelTest;

namespace
{
    SonorelControl::StreamStartData Call(const std::string& name)
    {
        const std::string sdp = "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
                                "m=audio 4000 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\n";
        SonorelControl::StreamStartData d;
        d.m_name = name;
        d.m_localSdp = sdp;
        d.m_remoteSdp = sdp;
        return d;
    }

    TEST(SndDevice, MicrophoneAloneIsRefused)
    {
        PjSharedTest::LogLines lines;
        MediaOnThread m(false);
        m.Run([&] { m.Media().SetSndDevice(L"TestSnd/Clocked", L""); });
        EXPECT_EQ(1u, lines.Count("Info|SetSndDevice: mic-TestSnd/Clocked spk-"));
        EXPECT_EQ(1u, lines.Count("Error|Only mic mode not supported!"));
        m.Run([&] {
            EXPECT_EQ(nullptr, m.Media().ProxyDrv());
            m.Media().StartStream(Call("s1"));
            EXPECT_EQ(0u, m.Media().StreamCount());
        });
        EXPECT_EQ(1u, lines.Count("Error|Can't run stream s1. No driver!"));
    }

    // The machine's own sound devices out of the way: the test device is the only one.
    void TestDeviceOnly()
    {
        ASSERT_EQ(PJ_SUCCESS, pjmedia_aud_unregister_factory(&pjmedia_linux_snd_factory));
        ASSERT_EQ(PJ_SUCCESS, pjmedia_aud_dev_refresh());
    }

    // The engine's own driver on the test device, which has no input channel here.
    TEST(SndDevice, NoMicrophoneIsToldOnTheConsole)
    {
        PjSharedTest::LogLines lines;
        TestSnd().withCapture = false;
        {
            MediaOnThread m(false);
            ::testing::internal::CaptureStdout();
            m.Run([&] {
                TestDeviceOnly();
                m.Media().SetSndDevice(L"", L"TestSnd/Clocked");
            });
            const std::string out = ::testing::internal::GetCapturedStdout();
            EXPECT_NE(std::string::npos, out.find("mic is disabled!\n")) << out;
            m.Run([&] {
                ASSERT_NE(nullptr, m.Media().ProxyDrv());
                EXPECT_FALSE(m.Media().ProxyDrv()->IsMicPresent());
            });
        }
        TestSnd().withCapture = true;
        EXPECT_EQ(1u, lines.Count("mic is disabled!"));

        // With a microphone nothing is said.
        MediaOnThread m(false);
        ::testing::internal::CaptureStdout();
        m.Run([&] {
            TestDeviceOnly();
            m.Media().SetSndDevice(L"", L"TestSnd/Clocked");
        });
        EXPECT_EQ(std::string::npos, ::testing::internal::GetCapturedStdout().find("mic is disabled!"));
    }

    TEST(SndDeviceDeathTest, DriverIsMadeOncePerMediaSide)
    {
        // The media thread runs: the child process starts the test afresh rather than fork it.
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        EXPECT_ESS_ASSERT(
            {
                MediaOnThread m(true);
                m.Run([&] { m.Media().SetSndDevice(L"", L"TestSnd/Clocked"); });
            },
            "!m_proxyDrv");
    }
}
