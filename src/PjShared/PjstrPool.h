#pragma once

// Keeps copies of strings so that the pj_str_t handed out stay valid as long as the pool.

#include <string>

#include <boost/noncopyable.hpp>
#include <boost/ptr_container/ptr_vector.hpp>
#include <pj/types.h>

namespace PjShared
{
    class PjstrPool : boost::noncopyable
    {
    public:
        // The text must not be empty.
        pj_str_t Make(const std::string& s);

    private:
        boost::ptr_vector<std::string> m_strings;
    };
}
