/*
 * Builds the version string from a build time, user, host and tag. The environment reader settles
 * the time first, then picks the three names with their fallbacks and has version_text join them
 * with the formatted date. Errors travel back as message strings, with an empty string for
 * success. The epoch check and the date formatting share utc_date, so an epoch that was accepted
 * can also be formatted.
 */
#include "version_text.h"

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

namespace mkimage {

namespace {

// The date of `seconds` in UTC, or false when no struct tm holds it.
bool utc_date(int64_t seconds, struct tm *utc)
{
    time_t t = static_cast<time_t>(seconds);
    // The round trip through time_t catches a value that a narrower time_t would cut; gmtime_r
    // returns null when the year does not fit tm_year.
    return static_cast<int64_t>(t) == seconds && gmtime_r(&t, utc) != nullptr;
}

// SOURCE_DATE_EPOCH as the reproducible-builds convention defines it: the
// decimal digits of date +%s, nothing else (no sign, space or base prefix).
std::string epoch_seconds(const char *text, int64_t *seconds)
{
    uint64_t value = 0;
    if (*text == '\0')
        return "SOURCE_DATE_EPOCH is empty, not a decimal number of seconds";
    for (const char *c = text; *c; c++) {
        if (*c < '0' || *c > '9')
            return std::string("SOURCE_DATE_EPOCH \"") + text +
                   "\" is not a decimal number of seconds";
        uint64_t digit = uint64_t(*c - '0');
        // Tested before multiplying, so value never exceeds INT64_MAX: after 922337203685477580 a
        // digit 7 passes, but 8 lowers the limit to 922337203685477579 and is refused.
        if (value > (uint64_t(INT64_MAX) - digit) / 10)
            return std::string("SOURCE_DATE_EPOCH ") + text + " is too large for any date";
        value = value * 10 + digit;
    }
    struct tm utc;
    if (!utc_date(static_cast<int64_t>(value), &utc))
        return std::string("SOURCE_DATE_EPOCH ") + text + " is too large for any date";
    *seconds = static_cast<int64_t>(value);
    return "";
}

} // namespace

std::string version_date(int64_t seconds)
{
    static const char *const days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char *const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    struct tm utc;
    if (!utc_date(seconds, &utc))
        return "?";   // not reached: the epoch is checked when it is read
    char text[64];
    // tm_year counts from 1900 and is widened before the addition, so a year near the top of int
    // cannot overflow.
    snprintf(text, sizeof text, "%s %s %d %02d:%02d:%02d UTC %lld", days[utc.tm_wday],
             months[utc.tm_mon], utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
             static_cast<long long>(utc.tm_year) + 1900);
    return text;
}

std::string version_text(const std::string &user, const std::string &host, const std::string &tag,
                         int64_t seconds)
{
    return "4.2.0 (" + user + "@" + host + ") #" + tag + " SMP " + version_date(seconds);
}

std::string version_text_from_environment(std::string *text)
{
    int64_t seconds = static_cast<int64_t>(time(nullptr));
    // Unset keeps the current time, but set and empty is an error. On failure *text is left
    // untouched.
    if (const char *epoch = getenv("SOURCE_DATE_EPOCH")) {
        std::string problem = epoch_seconds(epoch, &seconds);
        if (!problem.empty())
            return problem;
    }
    std::string user = "root";
    // An empty OVREN_BUILD_USER is used as it is, while an empty USER falls back to "root".
    if (const char *v = getenv("OVREN_BUILD_USER"))
        user = v;
    else if (const char *u = getenv("USER"); u && *u)
        user = u;
    std::string host;
    if (const char *v = getenv("OVREN_BUILD_HOST")) {
        host = v;
    } else {
        // Zero filling and passing one byte less keep the name terminated even if gethostname
        // truncates it.
        char name[256] = {};
        host = gethostname(name, sizeof name - 1) == 0 && name[0] ? name : "localhost";
    }
    std::string tag = "1";
    if (const char *v = getenv("OVREN_BUILD_TAG"))
        tag = v;
    *text = version_text(user, host, tag, seconds);
    return "";
}

} // namespace mkimage
