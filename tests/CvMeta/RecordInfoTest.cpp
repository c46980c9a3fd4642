// Field types, arrays, record descriptions, the cache and the field walk
//.

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "CvMeta/CvMetaDispatcher.h"
#include "Support/EssDeath.h"
#include "Support/FreshProcess.h"
#include "TestRecords.h"

using namespace CvMetaTestRecords;
using CvMeta::FieldType;

namespace
{
    struct NoFields : RecordBase
    {
        NoFields() { Clear(); }
        boost::shared_ptr<const CvMeta::Info> CreateMetaInfo() const override
        {
            CVMETA_INFO_BEGIN();
            CVMETA_INFO_END();
        }
    };

    struct OnlyBool : RecordBase
    {
        bool m_b;
        OnlyBool() { Clear(); }
        boost::shared_ptr<const CvMeta::Info> CreateMetaInfo() const override
        {
            CVMETA_INFO_BEGIN();
            CVMETA_FIELD(m_b);
            CVMETA_INFO_END();
        }
    };

    // Built on demand from a test thread race.
    struct RaceRecord : RecordBase
    {
        std::int32_t m_x;
        RaceRecord() { Clear(); }
        boost::shared_ptr<const CvMeta::Info> CreateMetaInfo() const override
        {
            CVMETA_INFO_BEGIN();
            CVMETA_FIELD(m_x);
            CVMETA_INFO_END();
        }
    };

    // A record whose description has a base description; the walk puts the base first.
    struct WithBase : RecordBase
    {
        bool m_base;
        bool m_own;
        WithBase() { Clear(); }
        boost::shared_ptr<const CvMeta::Info> CreateMetaInfo() const override
        {
            auto baseInfo = boost::make_shared<CvMeta::Info>(this);
            baseInfo->AddField("m_base", &m_base);
            auto info = boost::make_shared<CvMeta::Info>(this);
            info->m_base = baseInfo;
            info->AddField("m_own", &m_own);
            return info;
        }
    };

    struct Nested : RecordBase
    {
        WithBase m_inner;
        Nested() { Clear(); }
        boost::shared_ptr<const CvMeta::Info> CreateMetaInfo() const override
        {
            CVMETA_INFO_BEGIN();
            CVMETA_FIELD(m_inner);
            CVMETA_INFO_END();
        }
    };

    // Writes every processor call as one line.
    struct Recorder
    {
        std::vector<std::string> calls;
        bool enterNested = true;

        void RootBegin(CvMeta::ObjectBase*, const CvMeta::Info& info)
        {
            calls.push_back("RootBegin " + info.m_name);
        }
        void End(const wchar_t*) { calls.push_back("End"); }
        void BaseBegin() { calls.push_back("BaseBegin"); }
        template <class T>
        void FieldSimple(const CvMeta::DispatchedField& f, T*)
        {
            calls.push_back("Field " + f.m_field.m_name + " " + std::to_string(f.m_field.m_type.m_type));
        }
        void FieldSimple(const CvMeta::DispatchedField& f, CvMeta::SmartEnum* p)
        {
            calls.push_back("Field " + f.m_field.m_name + " smart " + p->ToString());
        }
        bool FieldComplex(const CvMeta::DispatchedField& f, CvMeta::ObjectBase*)
        {
            calls.push_back("Complex " + f.m_field.m_name);
            return enterNested;
        }
        void VectorBegin(const CvMeta::DispatchedVector& v) { calls.push_back("VectorBegin " + v.m_field.m_name); }
        template <class T>
        void VectorItemSimple(const CvMeta::DispatchedVector&, std::uint32_t i, T*)
        {
            calls.push_back("Item " + std::to_string(i));
        }
        void VectorItemComplexBegin(const CvMeta::DispatchedVector&, std::uint32_t i)
        {
            calls.push_back("ItemBegin " + std::to_string(i));
        }
        void VectorItemComplexEnd(const CvMeta::DispatchedVector&, std::uint32_t i)
        {
            calls.push_back("ItemEnd " + std::to_string(i));
        }
        void VectorEnd(const CvMeta::DispatchedVector&) { calls.push_back("VectorEnd"); }
    };

    std::string Join(const std::vector<std::string>& v)
    {
        std::string s;
        for (const auto& x : v) s += x + "\n";
        return s;
    }
}

TEST(RecordInfoTest, DescriptionListsFieldsInOrder)
{
    ClientEvent e;
    auto info = e.MetaInfo();
    ASSERT_TRUE(info);
    EXPECT_EQ("CvMetaTestRecords::ClientEvent", info->m_name);
    EXPECT_EQ(typeid(ClientEvent).name(), info->m_typeName);
    EXPECT_FALSE(info->m_base);
    ASSERT_EQ(3u, info->m_fields.size());
    EXPECT_EQ("m_sender", info->m_fields[0].m_name);
    EXPECT_EQ(FieldType::tString, info->m_fields[0].m_type.m_type);
    EXPECT_EQ(FieldType::tSmartEnum, info->m_fields[1].m_type.m_type);
    ASSERT_TRUE(info->m_fields[1].m_type.m_enumInfo);
    EXPECT_EQ(3u, info->m_fields[1].m_type.m_enumInfo->m_rawInfo->count);
    EXPECT_EQ(typeid(ClientEventType).name(), info->m_fields[1].m_type.m_enumInfo->m_typeName);
    EXPECT_EQ(FieldType::tVector, info->m_fields[2].m_type.m_type);
    ASSERT_TRUE(info->m_fields[2].m_type.m_elemType);
    EXPECT_EQ(FieldType::tString, info->m_fields[2].m_type.m_elemType->m_type);
    EXPECT_EQ(static_cast<int>(reinterpret_cast<const char*>(&e.m_data) - reinterpret_cast<const char*>(&e)),
              info->m_fields[2].m_offset);
    // The same description on every later call.
    EXPECT_EQ(info.get(), ClientEvent().MetaInfo().get());
}

TEST(RecordInfoTest, NestedDescriptionsAreCachedToo)
{
    AudioDeviceListUpdate u;
    auto info = u.MetaInfo();
    ASSERT_EQ(2u, info->m_fields.size());
    const FieldType& t = info->m_fields[0].m_type;
    EXPECT_EQ(FieldType::tComplexType, t.m_type);
    ASSERT_TRUE(t.m_complexType);
    EXPECT_EQ("CvMetaTestRecords::AudioDeviceList", t.m_complexType->m_name);
    EXPECT_EQ(t.m_complexType.get(), AudioDeviceList().MetaInfo().get());
    EXPECT_TRUE(CvMeta::DefaultMetaCache::Get(typeid(AudioDeviceList).name()));
    EXPECT_TRUE(CvMeta::DefaultMetaCache::Get(typeid(AudioDevice).name()));
    const FieldType& devices = t.m_complexType->m_fields[0].m_type;
    ASSERT_TRUE(devices.m_elemType);
    EXPECT_EQ(FieldType::tComplexType, devices.m_elemType->m_type);
    EXPECT_EQ(devices.m_elemType->m_complexType.get(), AudioDevice().MetaInfo().get());
}

TEST(RecordInfoTest, FirstMemberOffsetIsAfterTheVtablePointer)
{
    OnlyBool r;
    EXPECT_EQ(static_cast<int>(sizeof(void*)), r.MetaInfo()->m_fields[0].m_offset);
}

TEST(RecordInfoTest, PlainNameHasNoKeywords)
{
    AgcCtrl a;
    EXPECT_EQ("CvMetaTestRecords::AgcCtrl", a.MetaInfo()->m_name);
}

TEST(RecordInfoTest, FirstStoredDescriptionWins)
{
    NoFields r;
    auto first = r.MetaInfo();
    auto other = r.CreateMetaInfo();
    ASSERT_NE(first.get(), other.get());
    CvMeta::DefaultMetaCache::Put(other);
    EXPECT_EQ(first.get(), CvMeta::DefaultMetaCache::Get(typeid(NoFields).name()).get());
    EXPECT_EQ(first.get(), r.MetaInfo().get());
    EXPECT_TRUE(first->m_fields.empty());
}

namespace
{
    void ConcurrentFirstUse()
    {
        const std::size_t before = CvMeta::DefaultMetaCache::Size();
        std::atomic<bool> go{false};
        std::vector<std::thread> threads;
        std::vector<const CvMeta::Info*> seen(8);
        for (int i = 0; i < 8; ++i)
        {
            threads.emplace_back([&, i] {
                while (!go) std::this_thread::yield();
                RaceRecord r;
                seen[i] = r.MetaInfo().get();
            });
        }
        go = true;
        for (auto& t : threads) t.join();
        EXPECT_EQ(before + 1, CvMeta::DefaultMetaCache::Size());
        EXPECT_TRUE(CvMeta::DefaultMetaCache::Get(typeid(RaceRecord).name()));
    }
}

// In a process started afresh: the cache lasts as long as the process, so only there is
// this the type's first use, whatever ran before it and on a repeat.
TEST(RecordInfoTest, ConcurrentFirstUseLeavesOneEntry)
{
    TestSupport::InFreshProcess(ConcurrentFirstUse);
}

TEST(RecordInfoTest, FieldTypeCopiesShareAndVectorKeepsOwnElementCopy)
{
    FieldType elem(FieldType::tString);
    FieldType vec(FieldType::tVector, elem, &CvMeta::ArrayT<std::string>::Create);
    elem.m_type = FieldType::tInt32;
    EXPECT_EQ(FieldType::tString, vec.m_elemType->m_type);
    FieldType copy = vec;
    EXPECT_EQ(copy.m_elemType.get(), vec.m_elemType.get());
    EXPECT_TRUE(copy.m_typeName.empty());
    EXPECT_TRUE(FieldType::TypeIsSimple(FieldType::tEnum));
    EXPECT_FALSE(FieldType::TypeIsSimple(FieldType::tSmartEnum));
}

TEST(RecordInfoTest, ArrayAccessor)
{
    std::vector<std::string> v;
    {
        auto arr = CvMeta::ArrayT<std::string>::Create(&v);
        EXPECT_EQ(0u, arr->Size());
        arr->Resize(3);
        EXPECT_EQ(3u, arr->Size());
        *static_cast<std::string*>(arr->At(2)) = "x";
    }
    ASSERT_EQ(3u, v.size());
    EXPECT_EQ("x", v[2]);
    std::vector<AudioDevice> devs(2);
    auto arr = CvMeta::ArrayT<AudioDevice>::Create(&devs);
    EXPECT_EQ(static_cast<CvMeta::ObjectBase*>(&devs[1]), arr->AtObj(1));
    EXPECT_TRUE(CvMeta::ArrayT<AudioDevice>::c_isObj);
    EXPECT_FALSE(CvMeta::ArrayT<std::string>::c_isObj);
}

TEST(DispatchTest, RecordWithoutFields)
{
    NoFields r;
    Recorder rec;
    CvMeta::DispatchMeta(&r, rec, true);
    EXPECT_EQ("RootBegin " + r.MetaInfo()->m_name + "\nEnd\n", Join(rec.calls));
}

TEST(DispatchTest, OrderOfCalls)
{
    ClientEvent e;
    e.m_type = ClientEventType::DtmfDetected;
    e.m_data = {"a", "b"};
    Recorder rec;
    CvMeta::DispatchMeta(&e, rec, true);
    EXPECT_EQ("RootBegin CvMetaTestRecords::ClientEvent\n"
              "Field m_sender 10\n"
              "Field m_type smart DtmfDetected\n"
              "VectorBegin m_data\n"
              "Item 0\n"
              "Item 1\n"
              "VectorEnd\n"
              "End\n",
              Join(rec.calls));

    AudioDeviceList l;
    l.m_devices.resize(1);
    Recorder rec2;
    CvMeta::DispatchMeta(&l, rec2, true);
    EXPECT_EQ("RootBegin CvMetaTestRecords::AudioDeviceList\n"
              "VectorBegin m_devices\n"
              "ItemBegin 0\n"
              "Field m_pjName 11\n"
              "Field m_uiName 11\n"
              "ItemEnd 0\n"
              "VectorEnd\n"
              "Field m_input 0\n"
              "Field m_default 3\n"
              "End\n",
              Join(rec2.calls));
}

TEST(DispatchTest, NestedRecordSkippedWhenFieldComplexSaysNo)
{
    SetAudioDeviceRequest r;
    Recorder rec;
    rec.enterNested = false;
    CvMeta::DispatchMeta(&r, rec, true);
    EXPECT_EQ("RootBegin CvMetaTestRecords::SetAudioDeviceRequest\n"
              "Complex m_microphone\n"
              "Complex m_speaker\n"
              "End\n",
              Join(rec.calls));
}

TEST(DispatchTest, BaseDescriptionsComeFirstWhenAsked)
{
    WithBase r;
    Recorder with;
    CvMeta::DispatchMeta(&r, with, true);
    const std::string name = r.MetaInfo()->m_name;
    EXPECT_EQ("RootBegin " + name + "\nBaseBegin\nField m_base 0\nEnd\nField m_own 0\nEnd\n", Join(with.calls));
    Recorder without;
    CvMeta::DispatchMeta(&r, without, false);
    EXPECT_EQ("RootBegin " + name + "\nField m_own 0\nEnd\n", Join(without.calls));
    // Nested records are always walked with their bases.
    Nested n;
    Recorder nested;
    CvMeta::DispatchMeta(&n, nested, false);
    EXPECT_EQ("RootBegin " + n.MetaInfo()->m_name +
                  "\nComplex m_inner\nBaseBegin\nField m_base 0\nEnd\nField m_own 0\nEnd\nEnd\n",
              Join(nested.calls));
}

TEST(RecordInfoDeathTest, SimpleFieldTypeRefusesOtherCodes)
{
    EXPECT_ESS_ASSERT(FieldType(FieldType::tEnum), "t != tEnum");
    EXPECT_ESS_ASSERT(FieldType(FieldType::tSmartEnum), "TypeIsSimple(t)");
    EXPECT_ESS_ASSERT(FieldType(FieldType::tVector), "TypeIsSimple(t)");
    EXPECT_ESS_ASSERT(FieldType(FieldType::tComplexType), "TypeIsSimple(t)");
}

TEST(RecordInfoDeathTest, CompositeConstructorsCheckTheirCode)
{
    EXPECT_ESS_ASSERT(FieldType(FieldType::tString, FieldType(FieldType::tString), &CvMeta::ArrayT<std::string>::Create),
                      "t == tVector");
    EXPECT_ESS_ASSERT(FieldType(FieldType::tVector, FieldType(FieldType::tString), nullptr), "fn");
    EXPECT_ESS_ASSERT(FieldType(FieldType::tComplexType, nullptr, boost::shared_ptr<const CvMeta::Info>()),
                      "m_complexType && m_objExtract");
    EXPECT_ESS_ASSERT(FieldType(FieldType::tBool, boost::shared_ptr<const CvMeta::EnumMetaInfo>()),
                      "m_type == tSmartEnum");
}

TEST(RecordInfoDeathTest, ArrayChecks)
{
    EXPECT_ESS_ASSERT(
        {
            std::vector<std::string> v(3);
            CvMeta::ArrayT<std::string>::Create(&v)->At(3);
        },
        "index < m_vec->size()");
    EXPECT_ESS_ASSERT(
        {
            std::vector<std::string> v(1);
            CvMeta::ArrayT<std::string>::Create(&v)->AtObj(0);
        },
        "c_isObj");
    EXPECT_ESS_ASSERT(CvMeta::ArrayT<std::string>(nullptr), "p != 0");
}

TEST(RecordInfoDeathTest, CachePutNeedsDescription)
{
    EXPECT_ESS_ASSERT(CvMeta::DefaultMetaCache::Put(boost::shared_ptr<const CvMeta::Info>()), "info");
}
