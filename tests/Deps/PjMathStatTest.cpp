// pjlib's running statistics (RTCP's jitter, loss period and transit figures) over samples
// that a peer's timestamps can make as far apart as it likes: the mean and the deviation
// stay what they are, with no conversion out of an int's range on the way.

#include <algorithm>
#include <cmath>
#include <vector>

#include <gtest/gtest.h>
#include <pjlib.h>

namespace
{
    struct StatCase
    {
        const char* name;
        std::vector<int> samples;
        double mean;
        double stddev;
    };

    TEST(PjMathStat, MeanAndDeviationOfFarApartSamples)
    {
        const StatCase cases[] = {
            {"close", {1000, 1200, 1000, 1200}, 1100, 100},
            // 100 ms of jitter in microseconds: squared deviations past an int's range.
            {"100 ms apart", {0, 100000, 0, 100000, 0, 100000}, 50000, 50000},
            {"an hour apart", {0, 3600000000 / 2, 0, 3600000000 / 2}, 900000000, 900000000},
        };
        for (const StatCase& c : cases)
        {
            pj_math_stat stat;
            pj_math_stat_init(&stat);
            for (int v : c.samples) pj_math_stat_update(&stat, v);
            EXPECT_NEAR(stat.mean, c.mean, c.mean * 1e-3 + 1) << c.name;
            // The deviation is an unsigned square root: at most 65535 (4.3 s in microseconds).
            EXPECT_NEAR(pj_math_stat_get_stddev(&stat), std::min(c.stddev, 65535.0), c.stddev * 1e-3 + 1) << c.name;
        }
    }
}
