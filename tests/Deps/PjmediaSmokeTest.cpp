// Proves the pjproject build is usable: pjlib and pjmedia link, an endpoint and a
// conference bridge without a sound device of its own come up and go down.
#include <gtest/gtest.h>

#include <pjlib.h>
#include <pjmedia.h>

TEST(PjmediaSmoke, EndpointAndConferenceBridge)
{
    ASSERT_EQ(pj_init(), PJ_SUCCESS);
    pj_caching_pool cp;
    pj_caching_pool_init(&cp, &pj_pool_factory_default_policy, 0);

    pjmedia_endpt* endpt = nullptr;
    ASSERT_EQ(pjmedia_endpt_create(&cp.factory, nullptr, 1, &endpt), PJ_SUCCESS);
    pj_pool_t* pool = pjmedia_endpt_create_pool(endpt, "smoke", 4000, 4000);
    ASSERT_NE(pool, nullptr);

    pjmedia_conf* conf = nullptr;
    ASSERT_EQ(pjmedia_conf_create(pool, 4, 16000, 1, 320, 16, PJMEDIA_CONF_NO_DEVICE, &conf), PJ_SUCCESS);
    EXPECT_EQ(pjmedia_conf_get_connect_count(conf), 0u);
    pjmedia_port* master = pjmedia_conf_get_master_port(conf);
    ASSERT_NE(master, nullptr);
    EXPECT_EQ(PJMEDIA_PIA_SRATE(&master->info), 16000u);
    EXPECT_EQ(pjmedia_conf_destroy(conf), PJ_SUCCESS);

    pj_pool_release(pool);
    EXPECT_EQ(pjmedia_endpt_destroy(endpt), PJ_SUCCESS);
    pj_caching_pool_destroy(&cp);
    pj_shutdown();
}
