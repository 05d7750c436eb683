#include "http/date.h"

#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <string>
#include <vector>

namespace {

// The text goes into a heap block of exactly its length, so a read past it
// shows under AddressSanitizer.
int32_t parse(const std::string &text)
{
    std::vector<char> bytes(text.begin(), text.end());
    return parse_date(bytes.data(), static_cast<int32_t>(bytes.size()));
}

TEST(ParseDate, Table)
{
    struct Case {
        std::string text;
        int32_t seconds;
    };
    const Case cases[] = {
        // the one instant in each of the three forms
        {"Sun, 06 Nov 1994 08:49:37 GMT", 784111777},
        {"Sunday, 06-Nov-94 08:49:37 GMT", 784111777},
        {"Sun Nov  6 08:49:37 1994", 784111777},
        // weekday and zone are not looked at
        {"Mon, 06 Nov 1994 08:49:37 PST", 784111777},
        {"Sun, 06 Nov 1994 08:49:37", 784111777},
        {"  Sun, 06 Nov 1994 08:49:37 GMT", 784111777},
        {"Sun,  6 Nov 1994 08:49:37 GMT", 784111777},
        {"Sun Nov 06 08:49:37 1994", 784111777},
        // leap day and year boundaries
        {"Tue, 29 Feb 2000 00:00:00 GMT", 951782400},
        {"Wed, 01 Mar 2000 00:00:00 GMT", 951868800},
        {"Tue, 29 Feb 1972 00:00:00 GMT", 68169600},
        {"Wed, 01 Mar 1972 00:00:00 GMT", 68256000},
        {"Thu, 01 Jan 1970 00:00:00 GMT", 0},
        {"Fri, 01 Jan 1971 00:00:00 GMT", 31536000},
        {"Fri, 31 Dec 1999 23:59:59 GMT", 946684799},
        // two-digit years: 70 to 99 are 19xx, 00 to 69 are 20xx
        {"Thursday, 01-Jan-70 00:00:00 GMT", 0},
        {"Friday, 31-Dec-99 23:59:59 GMT", 946684799},
        {"Saturday, 01-Jan-00 00:00:00 GMT", 946684800},
        {"Tuesday, 19-Jan-38 03:14:07 GMT", 2147483647},
        {"Tuesday, 19-Jan-38 03:14:08 GMT", -1},
        {"Sunday, 01-Jan-69 00:00:00 GMT", -1},
        // outside the span the result holds
        {"Tue, 30 Dec 1969 12:00:00 GMT", -1},
        {"Fri, 01 Jan 2100 00:00:00 GMT", -1},
        {"Sun, 99999999999 Nov 1994 08:49:37 GMT", -1},
        // month names are the capitalised abbreviations only
        {"Sun, 06 nov 1994 08:49:37 GMT", -1},
        {"Sun, 06 NOV 1994 08:49:37 GMT", -1},
        {"Sunday, 06-Xyz-94 08:49:37 GMT", -1},
        {"Sun xov  6 08:49:37 1994", -1},
        // nothing to read
        {"", -1},
        {"     ", -1},
        {"Sun,", -1},
        {"Sun, 06", -1},
    };
    for (const Case &c : cases)
        EXPECT_EQ(parse(c.text), c.seconds) << '"' << c.text << '"';
}

// Every field lies within the text: each prefix short of the last field gives
// -1, and the bytes behind the given length play no part.
TEST(ParseDate, ReadsOnlyTheGivenBytes)
{
    struct Case {
        std::string text;
        size_t needed;
    };
    const Case cases[] = {
        {"Sun, 06 Nov 1994 08:49:37 GMT", 25},
        {"Sunday, 06-Nov-94 08:49:37 GMT", 26},
        {"Sun Nov  6 08:49:37 1994", 24},
    };
    for (const Case &c : cases) {
        for (size_t n = 0; n <= c.text.size(); n++) {
            int32_t expected = n < c.needed ? -1 : 784111777;
            EXPECT_EQ(parse(c.text.substr(0, n)), expected) << '"' << c.text.substr(0, n) << '"';
        }
    }
    for (const Case &c : cases) {
        EXPECT_EQ(parse_date(c.text.data(), -1), -1);
        EXPECT_EQ(parse_date2(c.text.data(), -1), -1);
        EXPECT_EQ(parse_date3(c.text.data(), -1), -1);
    }
}

TEST(GetMonth, CapitalisedAbbreviationsOnly)
{
    const char *names = "JanFebMarAprMayJunJulAugSepOctNovDec";
    for (int i = 0; i < 12; i++)
        EXPECT_EQ(getmonth(names, 3 * i), i);
    EXPECT_EQ(getmonth("jan", 0), -1);
    EXPECT_EQ(getmonth("JAN", 0), -1);
    EXPECT_EQ(getmonth("xJun", 1), 5);
}

// The conversion agrees with the C library's over the whole span it serves.
TEST(DoMktime, AgreesWithTimegmOverTheSpan)
{
    struct tm tm = {};
    for (time_t day = 0; day < 24855; day++) {
        time_t t = day * 86400 + 13 * 3600 + 7 * 60 + 42;
        gmtime_r(&t, &tm);
        ASSERT_EQ(do_mktime(&tm), static_cast<int32_t>(timegm(&tm)))
            << tm.tm_year + 1900 << "-" << tm.tm_mon + 1 << "-" << tm.tm_mday;
    }
}

TEST(DoMktime, EdgesOfTheSpan)
{
    struct Case {
        int year, mon, mday, hour, min, sec;
        int32_t seconds;
    };
    const Case cases[] = {
        {70, 0, 1, 0, 0, 0, 0},
        {69, 11, 31, 23, 59, 58, -1},
        {138, 0, 19, 3, 14, 7, 2147483647},
        {138, 0, 19, 3, 14, 8, -1},
        // fields out of their ranges follow the formula
        {70, 0, 32, 0, 0, 0, 31 * 86400},
        {70, 0, 1, 25, 0, 0, 25 * 3600},
        {70, 12, 1, 0, 0, 0, -1},
        {70, -1, 1, 0, 0, 0, -1},
    };
    for (const Case &c : cases) {
        struct tm tm = {};
        tm.tm_year = c.year;
        tm.tm_mon = c.mon;
        tm.tm_mday = c.mday;
        tm.tm_hour = c.hour;
        tm.tm_min = c.min;
        tm.tm_sec = c.sec;
        EXPECT_EQ(do_mktime(&tm), c.seconds) << c.year << "/" << c.mon << "/" << c.mday;
    }
}

}  // namespace
