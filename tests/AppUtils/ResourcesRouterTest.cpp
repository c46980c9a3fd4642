#include <fstream>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "AppUtils/ResourcesRouter.h"
#include "Support/EssDeath.h"
#include "Support/TempDir.h"

namespace fs = boost::filesystem;
using AppUtils::ResourcesRouter;

TEST(ResourcesRouterTest, SearchesRootsInOrder)
{
    TestSupport::TempDir dir;
    fs::create_directories(dir.Path() / "first");
    fs::create_directories(dir.Path() / "second");
    std::ofstream((dir.Path() / "second" / "brand.ini").string()) << "x";

    ResourcesRouter router({":/brand", ":/", dir.Path() / "first", dir.Path() / "second"});
    const QString expected = QString::fromStdWString((dir.Path() / "second" / "brand.ini").wstring());
    EXPECT_EQ(expected, router.GetPath("brand.ini", 3));
    EXPECT_EQ(expected, router.GetPath("brand.ini", 2));
    EXPECT_TRUE(router.GetPath("brand.ini", 1).isEmpty()) << "file-system roots are passed over";
    EXPECT_TRUE(router.GetPath("none.ini", 3).isEmpty());
    ASSERT_FALSE(router.Pending().empty());
    const std::wstring last = router.Pending().back().first;
    EXPECT_EQ(L"GetPath \"none.ini\" NOT FOUND, search filter 3", last);

    // An absolute name is not combined with any root, and comes back even when missing.
    EXPECT_EQ(QString("/no/such/brand.ini"), router.GetPath("/no/such/brand.ini", 3));
    EXPECT_TRUE(router.GetPath("/no/such/brand.ini", 1).isEmpty());
}

TEST(ResourcesRouterTest, NormalisesUrls)
{
    EXPECT_EQ(QString(":/brand"), AppUtils::NormalizeResourcePath("qrc:///brand"));
    EXPECT_EQ(QString("/opt/app/res"), AppUtils::NormalizeResourcePath("file:///opt/app/res"));
    EXPECT_EQ(QString("res"), AppUtils::NormalizeResourcePath("res"));
}

TEST(ResourcesRouterTest, InitializeOnce)
{
    const std::vector<fs::path> roots{":/brand", ":/", "/opt/app"};
    ResourcesRouter::Initialize(roots);
    ResourcesRouter::Initialize(roots);
    EXPECT_EQ(3u, ResourcesRouter::Instance().Roots().size());
    EXPECT_ESS_ASSERT(ResourcesRouter::Initialize({":/", ":/brand", "/opt/app"}),
                      "0 && \"Second initialization of ResourcesRouter with different path set\"");
}
