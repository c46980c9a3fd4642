// pjmedia's readers of SDP attribute values over what a hostile SDP can hold: an attribute
// with nothing after its name or colon (a null, empty value), and an fmtp value of digits
// only, which must end where its length says and not where the next byte happens to be.

#include <cstring>
#include <string>

#include <gtest/gtest.h>
#include <pjlib.h>
#include <pjmedia.h>

namespace
{
    pjmedia_sdp_attr Attr(const char* name, char* value, pj_ssize_t length)
    {
        pjmedia_sdp_attr attr{};
        attr.name = pj_str(const_cast<char*>(name));
        attr.value.ptr = value;
        attr.value.slen = length;
        return attr;
    }

    TEST(SdpAttrValue, FmtpIsReadWithinItsLength)
    {
        struct Case
        {
            const char* name;
            const char* text;      // the bytes where the value starts
            pj_ssize_t length;     // the value's length
            pj_status_t status;
            const char* param;     // the parameters read, when read
        };
        const Case cases[] = {
            {"empty value without a pointer", nullptr, 0, PJMEDIA_SDP_EINATTR, nullptr},
            // The byte after the value is a space: read past the end, this gave a format and
            // parameters of length -1.
            {"digits only, a space after its end", "106 x", 3, PJMEDIA_SDP_EINFMTP, nullptr},
            {"digits only, a line end after it", "106\r\n", 3, PJMEDIA_SDP_EINFMTP, nullptr},
            {"format and parameters", "106 stereo=1\r\n", 12, PJ_SUCCESS, "stereo=1"},
            {"format and a space", "106 \r\n", 4, PJ_SUCCESS, ""},
            {"no format", "x 106", 5, PJMEDIA_SDP_EINFMTP, nullptr},
        };
        for (const Case& c : cases)
        {
            char buffer[32] = {};
            char* value = nullptr;
            if (c.text)
            {
                std::memcpy(buffer, c.text, std::strlen(c.text));
                value = buffer;
            }
            const pjmedia_sdp_attr attr = Attr("fmtp", value, c.length);
            pjmedia_sdp_fmtp fmtp{};
            EXPECT_EQ(c.status, pjmedia_sdp_attr_get_fmtp(&attr, &fmtp)) << c.name;
            if (c.status == PJ_SUCCESS && c.param)
            {
                EXPECT_EQ(3, fmtp.fmt.slen) << c.name;
                ASSERT_GE(fmtp.fmt_param.slen, 0) << c.name;
                EXPECT_EQ(c.param, std::string(fmtp.fmt_param.ptr,
                                               static_cast<std::size_t>(fmtp.fmt_param.slen)))
                    << c.name;
            }
        }
    }

    TEST(SdpAttrValue, TrimsLeaveAnEmptyValueAsItIs)
    {
        pj_str_t empty{nullptr, 0};
        EXPECT_EQ(nullptr, pj_strltrim(&empty)->ptr);
        EXPECT_EQ(nullptr, pj_strrtrim(&empty)->ptr);
        EXPECT_EQ(0, empty.slen);

        char text[] = "  60 \r";
        pj_str_t value{text, static_cast<pj_ssize_t>(std::strlen(text))};
        pj_strtrim(&value);
        EXPECT_EQ("60", std::string(value.ptr, static_cast<std::size_t>(value.slen)));
    }
}
