// Every process that creates the log root leaves its temporary CSV file, as the default
// configuration prescribes; the test program removes its own at the end.

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "CvLogV2/CvLogRootV2.h"
#include "CvLogV2/DefaultCfg/CvLogDefaultCfg.h"
#include "CvLogV2/Output/LogFileOutputV2.h"

namespace
{
    class RemoveTempLog : public ::testing::Environment
    {
    public:
        // Made before any test, so that the children of death tests share it instead of
        // making temporary files of their own.
        void SetUp() override { CvLogV2::GetLogRoot(); }

        void TearDown() override
        {
            CvLogV2::LogDirections dirs = CvLogV2::GetLogRoot().Directions();
            const auto* dir = dirs.Find(CvLogV2::c_defaultTmpFileId);
            if (dir == nullptr) return;
            if (auto* dev = dynamic_cast<CvLogV2::LogFileOutputBase*>(dir->device.get()))
            {
                boost::system::error_code ec;
                boost::filesystem::remove(boost::filesystem::path(dev->FilePath()), ec);
            }
        }
    };

    [[maybe_unused]] ::testing::Environment* const g_env = ::testing::AddGlobalTestEnvironment(new RemoveTempLog);
}
