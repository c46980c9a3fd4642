// "WinExceptionsTest": shows that a base class at a non-zero position inside a thrown object
// is found at its adjusted address, so that its virtual functions run on the right part.
#include <cstdio>
#include <exception>
#include <string>

#include <boost/format.hpp>
#include <boost/function.hpp>

#include "WinEmu/ExceptionInfoWin.h"
#include "Platform/TypeName.h"
#include "Utils/AppEntry.h"

namespace
{
    void Line(const std::string& s)
    {
        std::fputs(s.c_str(), stdout);
        std::fputs("\n", stdout);
        std::fflush(stdout);
    }

    // The exception filter of the test's frame: it only looks at the thrown object.
    void Filter(const Win::EXCEPTION_POINTERS* ep)
    {
        Line(WinExcept::GetThrownTypeName(ep));
        if (const std::exception* e = WinExcept::ExceptionCast<std::exception>(ep))
            Line(std::string(" what: ") + e->what());
    }

    void CastTest()
    {
        {
            class A
            {
            public:
                virtual ~A() = default;
            };
            class B : public A
            {
            };
            B b;
            const A* a = &b;
            Line((boost::format("Cast %s -> %s is %s") % Platform::RawTypeName(typeid(B)) %
                  Platform::RawTypeName(typeid(A)) %
                  (static_cast<const void*>(a) == static_cast<const void*>(&b) ? "same" : "not same"))
                     .str());
        }

        class A
        {
        public:
            virtual void F() {}
            virtual ~A() = default;

        private:
            std::string m_a;
        };
        class B : public A
        {
        public:
            virtual void G() {}

        private:
            std::string m_b;
        };
        class C : public B, public std::exception
        {
        public:
            void F() override { m_msg.clear(); }
            void G() override { m_msg.clear(); }
            const char* what() const noexcept override { return m_msg.c_str(); }

        private:
            std::string m_msg = "Everything is fine";
        };
        class D : public C
        {
        private:
            std::string m_d;
        };

        {
            D d;
            const std::exception* e = &d;
            Line((boost::format("Cast %s -> %s is %s") % Platform::RawTypeName(typeid(D)) %
                  Platform::RawTypeName(typeid(std::exception)) %
                  (static_cast<const void*>(e) == static_cast<const void*>(&d) ? "same" : "not same"))
                     .str());
        }

        const boost::function<void()> thrower = [] { throw D(); };
        // The structured-exception frame: the filter sees the thrown object before the
        // handler, which does nothing, ends the exception.
        try
        {
            thrower();
        }
        catch (...)
        {
            Win::CxxExceptionRecord record;
            Filter(record.Pointers());
        }
    }

    const Utils::AppEntry::Registrar g_exceptionsTest(
        "WinExceptionsTest",
        [](const Utils::ArgStringList&) {
            CastTest();
            return 0;
        },
        true);
}
