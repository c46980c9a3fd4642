/*
 * Ties the pool to a C++ object's lifetime: whatever was allocated from it becomes invalid once
 * the destructor has run.
 */
#include "PjShared/EndptPool.h"

#include "ESS/Assert.h"

namespace PjShared
{
    EndptPool::EndptPool(pjmedia_endpt* endpt, const std::string& name, unsigned initialSize, unsigned increment)
        : m_name(name)
    {
        ESS_ASSERT(endpt != 0);
        m_p = pjmedia_endpt_create_pool(endpt, m_name.c_str(), initialSize, increment);
        ESS_ASSERT(m_p != 0);
    }

    EndptPool::~EndptPool()
    {
        pj_pool_release(m_p);
    }
}
