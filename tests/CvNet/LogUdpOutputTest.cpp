#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <sys/socket.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "CvLogV2/CvLogFormattersV2.h"
#include "CvLogV2/CvLogNodeV2.h"
#include "CvLogV2/CvLogRootV2.h"
#include "CvNet/LogUdp/LogUdpOutput.h"
#include "CvNetTestSupport.h"
#include "ESS/Exceptions.h"
#include "Utils/StringUtils.h"

using namespace CvNetTest;
using CvLogV2::LogUdpOutput;
using ::testing::HasSubstr;

namespace
{
    // A collector on 127.0.0.1 and an output aimed at it.
    class LogUdpFixture : public ::testing::Test
    {
    protected:
        LogUdpFixture()
            : m_port(m_collector.BindLoopback()),
              m_output(std::make_unique<LogUdpOutput>("127.0.0.1:" + std::to_string(m_port)))
        {
        }

        // The datagrams up to and including the first one equal to stop.
        std::vector<std::string> ReceiveUntil(const std::string& stop)
        {
            std::vector<std::string> got;
            for (int i = 0; i < 16; ++i)
            {
                auto d = m_collector.ReceiveFrom();
                if (!d) break;
                got.push_back(d->first);
                if (d->first == stop) break;
            }
            return got;
        }

        RawSocket m_collector{SOCK_DGRAM};
        int m_port;
        std::unique_ptr<LogUdpOutput> m_output;
    };

    TEST_F(LogUdpFixture, LongTextIsSplitInOrderAndNothingIsLost)
    {
        struct Case
        {
            std::wstring text;
            std::vector<std::size_t> sizes;
        };
        const std::vector<Case> cases = {
            {std::wstring(1300, L'a'), {517, 517, 276}},
            {std::wstring(512, L'b'), {512}},
            {std::wstring(513, L'c'), {517, 1}},
            {std::wstring(1024, L'd'), {517, 512}},
            {L"x", {1}},
            // Two bytes a character: the first part ends inside none, but 600 bytes still split.
            {std::wstring(300, L'\u00e9'), {517, 88}},
            // Three bytes a character: 512 is not a multiple of 3, so the cut falls mid-character.
            {std::wstring(200, L'\u20ac'), {517, 88}},
        };
        for (const auto& c : cases)
        {
            m_output->Write(c.text);
            m_output->Write(L"end");
            const auto got = ReceiveUntil("end");
            ASSERT_EQ(got.size(), c.sizes.size() + 1) << c.text.size();

            std::string joined;
            for (std::size_t i = 0; i < c.sizes.size(); ++i)
            {
                EXPECT_EQ(got[i].size(), c.sizes[i]) << c.text.size() << " part " << i;
                const bool more = i + 1 < c.sizes.size();
                std::string part = got[i];
                if (more)
                {
                    EXPECT_EQ(part.substr(part.size() - 5), "[...]");
                    part.resize(part.size() - 5);
                }
                joined += part;
            }
            EXPECT_EQ(joined, Utils::UnicodeToUtf8(c.text));
        }
    }

    TEST_F(LogUdpFixture, EmptyTextSendsNothing)
    {
        m_output->Write(L"");
        m_output->Write(L"next");
        const auto got = ReceiveUntil("next");
        EXPECT_EQ(got, std::vector<std::string>{"next"});
    }

    TEST_F(LogUdpFixture, DisabledOutputSendsNothingUntilEnabledAgain)
    {
        const std::wstring address = L"127.0.0.1:" + std::to_wstring(m_port);
        EXPECT_EQ(m_output->Info(), L"ok " + address + L" enabled");

        EXPECT_TRUE(m_output->SetEnabled(false));
        EXPECT_FALSE(m_output->SetEnabled(false));
        EXPECT_EQ(m_output->Info(), L"ok " + address + L" disabled");
        m_output->Write(L"skipped");
        m_output->Write(std::wstring(1300, L's'));
        // A posted text is judged by the value seen when it runs: let these run while disabled.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));

        EXPECT_FALSE(m_output->SetEnabled(true));
        m_output->Write(L"sent");
        EXPECT_EQ(ReceiveUntil("sent"), std::vector<std::string>{"sent"});
        EXPECT_EQ(CvLogV2::DescribeObject(*m_output), L"LogUdpOutput 'ok " + address + L" enabled'");
    }

    TEST(LogUdpOutput, BadAddressTextIsARecoverableError)
    {
        for (const std::string text : {"127.0.0.1", "127.0.0.1:", "127.0.0.1:abc", "127.0.0.1:12x", ":5000",
                                       "127.0.0.1:70000", "127.0.0.1:-1", ""})
        {
            try
            {
                LogUdpOutput out(text);
                ADD_FAILURE() << "accepted '" << text << "'";
            }
            catch (const ESS::Exception& e)
            {
                EXPECT_THAT(e.what(), HasSubstr("'" + text + "'")) << text;
                EXPECT_THAT(e.what(), HasSubstr("host:port")) << text;
            }
        }
    }

    // Keeps the text of every record the root log writes.
    class Capture : public CvLogV2::IOutputDevice
    {
    public:
        void Write(const std::wstring& text) override
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_texts.push_back(text);
        }

        int Count(const std::wstring& part)
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            int n = 0;
            for (const auto& t : m_texts)
                if (t.find(part) != std::wstring::npos) ++n;
            return n;
        }

    private:
        std::mutex m_mutex;
        std::vector<std::wstring> m_texts;
    };

    TEST(LogUdpOutput, FirstSocketErrorBlocksForGoodAndIsLoggedOnce)
    {
        auto& root = CvLogV2::GetLogRoot();
        auto capture = std::make_shared<Capture>();
        // Port 0 is refused by the system for every datagram.
        auto udp = std::make_shared<LogUdpOutput>("127.0.0.1:0");
        root.ChangeDirections([&](CvLogV2::LogDirections& d) {
            d.Add("test-capture", CvLogV2::CreateQuickFormatter(), capture);
            d.Add("test-udp", CvLogV2::CreateQuickFormatter(), udp);
        });

        // Three datagrams, so more than one error comes back.
        udp->Write(std::wstring(1300, L'e'));
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (capture->Count(L"UDP device error '") == 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        // Time for the later errors to arrive and be ignored.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));

        EXPECT_EQ(capture->Count(L"UDP device error '"), 1);
        EXPECT_EQ(udp->Info(), L"blocked 127.0.0.1:0 enabled");
        EXPECT_TRUE(udp->SetEnabled(true));
        EXPECT_THAT(udp->Info(), ::testing::StartsWith(L"blocked "));

        root.ChangeDirections([](CvLogV2::LogDirections& d) {
            d.Erase("test-capture");
            d.Erase("test-udp");
        });
    }
}
