#pragma once

// A named pjlib pool made on the media endpoint; released to its factory with the object.

#include <string>

#include <boost/noncopyable.hpp>
#include <pjmedia/endpoint.h>

namespace PjShared
{
    class EndptPool : boost::noncopyable
    {
    public:
        EndptPool(pjmedia_endpt* endpt, const std::string& name, unsigned initialSize = 4096,
                  unsigned increment = 1024);
        ~EndptPool();

        pj_pool_t* Get() const { return m_p; }
        const std::string& Name() const { return m_name; }

    private:
        std::string m_name;
        pj_pool_t* m_p = nullptr;
    };
}
