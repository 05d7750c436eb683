// HTTP date values in the three forms HTTP/1.1 allows, as seconds since
// 1 January 1970 00:00:00 UTC: the RFC 1123 form ("Sun, 06 Nov 1994 08:49:37
// GMT"), the RFC 850 form with a two-digit year ("Sunday, 06-Nov-94 08:49:37
// GMT") and the asctime form ("Sun Nov  6 08:49:37 1994"). The weekday and
// the zone are never looked at; every date is taken as UTC. -1 for a text
// that cannot be read and for a date outside 1 January 1970 to 19 January
// 2038 03:14:07, the span whose seconds fit the result.
//
// No state: callable from any thread.
#pragma once

#include <cstdint>
#include <ctime>

// The text need not end in a NUL: only its len bytes are read.
int32_t parse_date(const char *text, int32_t len);
int32_t parse_date2(const char *text, int32_t len);
int32_t parse_date3(const char *text, int32_t len);

// The month (0 to 11) whose capitalised English abbreviation stands in the
// three bytes at pos, which the caller has checked lie within the text; -1
// for any other three bytes.
int getmonth(const char *text, int pos);

// Seconds since 1970 of a broken-down date: tm_sec, tm_min, tm_hour, tm_mday
// (1 to 31), tm_mon (0 to 11) and tm_year (from 1900) are read, and need not
// lie in their ranges; -1 outside the span above or for a month outside 0 to 11.
int32_t do_mktime(const struct tm *tm);
