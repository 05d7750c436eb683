#include "http/date.h"

#include <cctype>
#include <cstring>

static constexpr const char *month[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
static constexpr int daysinmonth[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};

// Positions are 64-bit so that a field offset added to a position near the
// end of a very long text cannot wrap before it is checked against len.
using Pos = int64_t;

// Moves over blanks (byte 32 only); -1 when that reaches the end of the text.
static Pos skip_spaces(const char *text, Pos pos, Pos len)
{
    if (pos < 0)
        return -1;
    while (pos < len && text[pos] == ' ')
        pos++;
    return pos < len ? pos : -1;
}

static Pos find_space(const char *text, Pos pos, Pos len)
{
    if (pos < 0)
        return -1;
    while (pos < len && text[pos] != ' ')
        pos++;
    return pos < len ? pos : -1;
}

static bool fits(Pos pos, Pos n, Pos len)
{
    return pos >= 0 && pos + n <= len;
}

// Fixed-width fields are not checked to be digits.
static int digit(char c)
{
    return static_cast<unsigned char>(c) - '0';
}

static int two_digits(const char *text)
{
    return 10 * digit(text[0]) + digit(text[1]);
}

static int four_digits(const char *text)
{
    return 1000 * digit(text[0]) + 100 * digit(text[1]) + 10 * digit(text[2]) + digit(text[3]);
}

// A decimal number as strtol reads it, from the text's own bytes only, held
// to the 32 bits of the field it goes into.
static int read_decimal(const char *text, Pos pos, Pos len)
{
    while (pos < len && isspace(static_cast<unsigned char>(text[pos])))
        pos++;
    bool negative = false;
    if (pos < len && (text[pos] == '+' || text[pos] == '-'))
        negative = text[pos++] == '-';
    int64_t value = 0;
    for (; pos < len && text[pos] >= '0' && text[pos] <= '9'; pos++)
        if (value <= INT32_MAX)
            value = value * 10 + (text[pos] - '0');
    value = negative ? -value : value;
    if (value > INT32_MAX)
        return INT32_MAX;
    return value < INT32_MIN ? INT32_MIN : static_cast<int>(value);
}

// hh:mm:ss, the separators not looked at.
static bool read_time(const char *text, Pos pos, Pos len, struct tm *tm)
{
    if (!fits(pos, 8, len))
        return false;
    tm->tm_hour = two_digits(text + pos);
    tm->tm_min = two_digits(text + pos + 3);
    tm->tm_sec = two_digits(text + pos + 6);
    return true;
}

static bool read_month(const char *text, Pos pos, Pos len, struct tm *tm)
{
    if (!fits(pos, 3, len))
        return false;
    tm->tm_mon = getmonth(text, static_cast<int>(pos));
    return tm->tm_mon >= 0;
}

// The RFC 1123 form, "Sun, 06 Nov 1994 08:49:37 GMT"; the other two forms
// are told apart by where the first comma stands.
int32_t parse_date(const char *text, int32_t len)
{
    if (len <= 0)
        return -1;
    const void *comma_at = memchr(text, ',', static_cast<size_t>(len));
    if (comma_at == nullptr)
        return parse_date3(text, len);
    Pos comma = static_cast<const char *>(comma_at) - text;
    if (comma != skip_spaces(text, 0, len) + 3)
        return parse_date2(text, len);

    struct tm tm = {};
    Pos day = skip_spaces(text, comma + 2, len);
    if (day < 0)
        return -1;
    tm.tm_mday = read_decimal(text, day, len);
    Pos mon = skip_spaces(text, find_space(text, day, len), len);
    if (!read_month(text, mon, len, &tm))
        return -1;
    Pos year = skip_spaces(text, mon + 4, len);
    if (!fits(year, 4, len))
        return -1;
    tm.tm_year = four_digits(text + year) - 1900;
    if (!read_time(text, skip_spaces(text, year + 5, len), len, &tm))
        return -1;
    return do_mktime(&tm);
}

// The RFC 850 form, "Sunday, 06-Nov-94 08:49:37 GMT".
int32_t parse_date2(const char *text, int32_t len)
{
    if (len <= 0)
        return -1;
    const void *comma_at = memchr(text, ',', static_cast<size_t>(len));
    if (comma_at == nullptr)
        return -1;
    Pos comma = static_cast<const char *>(comma_at) - text;

    struct tm tm = {};
    Pos day = skip_spaces(text, comma + 2, len);
    if (!fits(day, 9, len))
        return -1;
    tm.tm_mday = two_digits(text + day);
    if (!read_month(text, day + 3, len, &tm))
        return -1;
    int year = two_digits(text + day + 7);
    tm.tm_year = year <= 69 ? year + 100 : year;
    if (!read_time(text, skip_spaces(text, day + 10, len), len, &tm))
        return -1;
    return do_mktime(&tm);
}

// The asctime form, "Sun Nov  6 08:49:37 1994".
int32_t parse_date3(const char *text, int32_t len)
{
    struct tm tm = {};
    Pos start = skip_spaces(text, 0, len);
    if (start < 0)
        return -1;
    Pos mon = skip_spaces(text, start + 4, len);
    if (!read_month(text, mon, len, &tm))
        return -1;
    Pos day = skip_spaces(text, mon + 4, len);
    if (day < 0)
        return -1;
    tm.tm_mday = read_decimal(text, day, len);
    Pos time = skip_spaces(text, find_space(text, day, len), len);
    if (!read_time(text, time, len, &tm) || !fits(time + 9, 4, len))
        return -1;
    tm.tm_year = four_digits(text + time + 9) - 1900;
    return do_mktime(&tm);
}

int getmonth(const char *text, int pos)
{
    for (int i = 0; i < 12; i++)
        if (memcmp(text + pos, month[i], 3) == 0)
            return i;
    return -1;
}

// Every fourth year is a leap year throughout the span the result can hold,
// so the leap days before a year are (year - 69) / 4.
int32_t do_mktime(const struct tm *tm)
{
    if (tm->tm_mon < 0 || tm->tm_mon > 11)
        return -1;
    int64_t year = tm->tm_year;
    int64_t days = (year - 70) * 365 + (year - 69) / 4;
    for (int i = 0; i < tm->tm_mon; i++)
        days += daysinmonth[i];
    if (year % 4 == 0 && tm->tm_mon >= 2)
        days++;
    days += static_cast<int64_t>(tm->tm_mday) - 1;
    int64_t seconds = days * 86400 + static_cast<int64_t>(tm->tm_hour) * 3600 +
                      static_cast<int64_t>(tm->tm_min) * 60 + tm->tm_sec;
    if (seconds < 0 || seconds > INT32_MAX)
        return -1;
    return static_cast<int32_t>(seconds);
}
