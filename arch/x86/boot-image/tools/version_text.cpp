#include "version_text.h"

#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

namespace mkimage {

std::string version_date(int64_t seconds)
{
    static const char *const days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char *const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    time_t t = static_cast<time_t>(seconds);
    struct tm utc;
    if (gmtime_r(&t, &utc) == nullptr)
        return "?";
    char text[64];
    snprintf(text, sizeof text, "%s %s %d %02d:%02d:%02d UTC %d", days[utc.tm_wday],
             months[utc.tm_mon], utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
             utc.tm_year + 1900);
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
    if (const char *epoch = getenv("SOURCE_DATE_EPOCH")) {
        char *end = nullptr;
        long long value = strtoll(epoch, &end, 10);
        if (*epoch == '\0' || *end != '\0' || value < 0)
            return "SOURCE_DATE_EPOCH is not a number of seconds";
        seconds = value;
    }
    std::string user = "root";
    if (const char *v = getenv("OVREN_BUILD_USER"))
        user = v;
    else if (const char *u = getenv("USER"); u && *u)
        user = u;
    std::string host;
    if (const char *v = getenv("OVREN_BUILD_HOST")) {
        host = v;
    } else {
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
