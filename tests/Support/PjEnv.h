#pragma once

// pjlib, a caching pool and a pjmedia endpoint with a pool of it, for a test's lifetime.
// For programs linked with pjproject.

#include <gtest/gtest.h>
#include <pjlib.h>
#include <pjmedia.h>

namespace TestSupport
{
    class PjEnv
    {
    public:
        explicit PjEnv(const char* poolName = "pjTest")
        {
            EXPECT_EQ(pj_init(), PJ_SUCCESS);
            pj_caching_pool_init(&m_cp, &pj_pool_factory_default_policy, 0);
            EXPECT_EQ(pjmedia_endpt_create(&m_cp.factory, nullptr, 1, &m_endpt), PJ_SUCCESS);
            m_pool = pjmedia_endpt_create_pool(m_endpt, poolName, 4000, 4000);
        }
        ~PjEnv()
        {
            DestroyEndpt();
            pj_caching_pool_destroy(&m_cp);
            pj_shutdown();
        }
        PjEnv(const PjEnv&) = delete;
        PjEnv& operator=(const PjEnv&) = delete;

        // The codec manager goes with the endpoint and calls each factory's destroy.
        void DestroyEndpt()
        {
            if (!m_endpt) return;
            pj_pool_release(m_pool);
            EXPECT_EQ(pjmedia_endpt_destroy(m_endpt), PJ_SUCCESS);
            m_endpt = nullptr;
        }
        pjmedia_endpt* Endpt() const { return m_endpt; }
        pj_pool_t* Pool() const { return m_pool; }
        pjmedia_codec_mgr* Mgr() const { return pjmedia_endpt_get_codec_mgr(m_endpt); }

    private:
        pj_caching_pool m_cp;
        pjmedia_endpt* m_endpt = nullptr;
        pj_pool_t* m_pool = nullptr;
    };
}
