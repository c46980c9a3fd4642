#include <gtest/gtest.h>

#include "CvMeta/CvMetaEnum.h"
#include "Support/EssDeath.h"

namespace CrashReporter
{
    CVMETA_SMART_ENUM(WinHookMode, Off, Internal, Procdump);
}

namespace TarselAppSetup
{
    CVMETA_SMART_ENUM(VdiMode, NonActive, Citrix, VMware);
    CVMETA_SMART_ENUM(BridgeType, None, SpRestarter, Mapi32, Mapi64, PlantronicsHeadset, JabraHeadset);
}

namespace SessTranspLayer
{
    class StlConnectionImpl
    {
    public:
        CVMETA_SMART_ENUM(St, stInitialCli, stInitialSrv, stWaitConnected, stConnected, stWaitDisc, stWaitTranspCli);
    };
}

namespace
{
    // A hand-made table with a duplicate value and no value 0.
    class Dup : public CvMeta::SmartEnumT<Dup>
    {
    public:
        Dup() { InitFirst(); }
        static const RawEnumInfo& StaticRawInfo()
        {
            static const char* const c_names[] = {"One", "Uno", "Two"};
            static const std::int32_t c_values[] = {1, 1, 2};
            static const RawEnumInfo c_info{c_names, c_values, 3};
            return c_info;
        }
    };

    std::wstring MessageOf(const std::function<void()>& fn)
    {
        try
        {
            fn();
        }
        catch (const CvMeta::SmartEnum::ConvertionException& e)
        {
            return e.Message();
        }
        return L"<no exception>";
    }
}

using CvMeta::EnumValue;
using TarselAppSetup::BridgeType;
using TarselAppSetup::VdiMode;

TEST(SmartEnumTest, DefaultIsFirstEntry)
{
    VdiMode m;
    EXPECT_EQ("NonActive", m.ToString());
    EXPECT_EQ(0, m.CastToInt());
    EXPECT_EQ(0u, m.GetValueIndex());
}

TEST(SmartEnumTest, TableNamesAndValues)
{
    const auto& info = BridgeType::StaticRawInfo();
    ASSERT_EQ(6u, info.count);
    const char* names[] = {"None", "SpRestarter", "Mapi32", "Mapi64", "PlantronicsHeadset", "JabraHeadset"};
    for (std::uint32_t i = 0; i < info.count; ++i)
    {
        EXPECT_STREQ(names[i], info.names[i]);
        EXPECT_EQ(static_cast<std::int32_t>(i), info.values[i]);
    }
    EXPECT_TRUE(info.IsValidIndex(5));
    EXPECT_FALSE(info.IsValidIndex(6));
}

TEST(SmartEnumTest, ProcdumpPrintsAndCasts)
{
    CrashReporter::WinHookMode m(CrashReporter::WinHookMode::Procdump);
    EXPECT_EQ("Procdump", m.ToString());
    EXPECT_EQ(2, m.CastToInt());
}

TEST(SmartEnumTest, FromIntAndFromString)
{
    VdiMode m;
    EXPECT_TRUE(m.FromInt(EnumValue(2), false));
    EXPECT_EQ("VMware", m.ToString());
    EXPECT_TRUE(m.FromString(std::string("Citrix"), true));
    EXPECT_EQ(1, m.CastToInt());
    EXPECT_TRUE(m.FromString(std::wstring(L"NonActive"), true));
    EXPECT_EQ(0, m.CastToInt());
}

TEST(SmartEnumTest, FailedConversionWithoutRaiseKeepsSelection)
{
    VdiMode m(VdiMode::Citrix);
    EXPECT_FALSE(m.FromInt(EnumValue(3), false));
    EXPECT_FALSE(m.FromInt(EnumValue(-1), false));
    EXPECT_FALSE(m.FromString(std::string(""), false));
    EXPECT_FALSE(m.FromString(std::string("citrix"), false));
    EXPECT_FALSE(m.FromString(std::string(" Citrix"), false));
    EXPECT_FALSE(m.FromString(std::string("Citrix "), false));
    EXPECT_FALSE(m.FromString(std::wstring(L"VMWARE"), false));
    EXPECT_EQ("Citrix", m.ToString());
    EXPECT_EQ(1, m.CastToInt());
}

TEST(SmartEnumTest, ConversionErrorTexts)
{
    VdiMode m(VdiMode::VMware);
    EXPECT_EQ(L"Enum (class TarselAppSetup::VdiMode) value 7 is not valid.",
              MessageOf([&] { m.FromInt(EnumValue(7), true); }));
    EXPECT_EQ(L"Enum (class TarselAppSetup::VdiMode) value -3 is not valid.",
              MessageOf([&] { m.FromInt(EnumValue(-3), true); }));
    EXPECT_EQ(L"Enum (class TarselAppSetup::VdiMode) does not have value of vmware",
              MessageOf([&] { m.FromString(std::string("vmware"), true); }));
    EXPECT_EQ(L"Enum (class TarselAppSetup::VdiMode) does not have value of ",
              MessageOf([&] { m.FromString(std::wstring(), true); }));
    EXPECT_EQ("VMware", m.ToString());
    // Nested classes keep their full scope.
    SessTranspLayer::StlConnectionImpl::St st;
    EXPECT_EQ(L"Enum (class SessTranspLayer::StlConnectionImpl::St) value 6 is not valid.",
              MessageOf([&] { st.FromInt(EnumValue(6), true); }));
}

TEST(SmartEnumTest, ConversionExceptionIsAnEssException)
{
    VdiMode m;
    EXPECT_THROW(m.FromInt(EnumValue(9), true), ESS::Exception);
}

TEST(SmartEnumTest, ConstructionFromEnumeratorOutsideTableRaises)
{
    EXPECT_EQ(L"Enum (class TarselAppSetup::VdiMode) value 5 is not valid.",
              MessageOf([] { VdiMode m(static_cast<VdiMode::EnumType>(5)); }));
}

TEST(SmartEnumTest, DuplicateValueSelectsLowerIndex)
{
    Dup d;
    EXPECT_EQ("One", d.ToString());
    EXPECT_TRUE(d.FromInt(EnumValue(2), true));
    EXPECT_TRUE(d.FromInt(EnumValue(1), true));
    EXPECT_EQ(0u, d.GetValueIndex());
    EXPECT_TRUE(d.FromString(std::string("Uno"), true));
    EXPECT_EQ(1u, d.GetValueIndex());
    EXPECT_EQ(1, d.CastToInt());
}

TEST(SmartEnumTest, ComparisonsByIntegerValue)
{
    VdiMode a(VdiMode::Citrix), b(VdiMode::Citrix), c(VdiMode::VMware);
    EXPECT_TRUE(a == b);
    EXPECT_FALSE(a != b);
    EXPECT_TRUE(a < c);
    EXPECT_TRUE(c > a);
    EXPECT_TRUE(a <= b);
    EXPECT_TRUE(c >= b);
    EXPECT_TRUE(a == VdiMode::Citrix);
    VdiMode copy(c);
    EXPECT_TRUE(copy == c);
    copy = a;
    EXPECT_EQ("Citrix", copy.ToString());
}

TEST(SmartEnumTest, UsableThroughBase)
{
    BridgeType t(BridgeType::Mapi64);
    CvMeta::SmartEnum& base = t;
    EXPECT_EQ("Mapi64", base.ToString());
    EXPECT_TRUE(base.FromString(std::string("JabraHeadset"), true));
    EXPECT_EQ(5, t.CastToInt());
    EXPECT_EQ(6u, base.RawInfo().count);
}

TEST(SmartEnumDeathTest, SetValueIndexOutOfRange)
{
    EXPECT_ESS_ASSERT(
        {
            VdiMode m;
            m.SetValueIndex(3);
        },
        "RawInfo().IsValidIndex(val)");
}
